// The real program on an Xvfb screen with a session bus of its own: start-up, the single instance,
// the tray's D-Bus interface and quitting. What it does is read from its standard error, its data
// folder, the X server and the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/logged.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tav_test::Process;

// Every wait is for an event the program makes; the bound only ends a run that went wrong, and is
// generous because on a loaded machine a start of the program took more than 30 s.
constexpr std::chrono::seconds kBound = 180s;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = kBound) {
  for (auto until = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = tav_test::Xvfb::start();
    ASSERT_TRUE(xvfb_);
    bus_address_ = "unix:path=" + (home_.path() / "bus").string();
    bus_ =
        Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_},
                       {}, home_.path() / "bus.log");
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_.path() / "bus"); }));
  }

  std::map<std::string, std::string> env(const std::filesystem::path& data) const {
    return {{"DISPLAY", xvfb_->display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"TAV_DATA_DIR", data.string()},
            {"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_.path() / "share").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"TAV_SERVER", "ws://127.0.0.1:" + std::to_string(tav_test::free_tcp_port()) + "/ws"},
            {"TAV_NO_TURN", "1"},
            {"TAV_SYNTHETIC", ""},
            {"NO_AT_BRIDGE", "1"}};
  }

  // Starts the program with its own data folder and output file.
  void start(tav_test::LoggedRun& run, std::map<std::string, std::string> extra = {}) {
    auto e = env(run.data->path());
    for (auto& [k, v] : extra) e[k] = v;
    run.proc = Process::start({TAV_PROGRAM}, e, run.out);
    ASSERT_TRUE(run.proc);
  }

  std::string x(const std::string& command) const {
    return trimmed(tav_test::run_capture("DISPLAY=" + xvfb_->display() + " " + command + " 2>/dev/null"));
  }
  std::string bus(const std::string& command) const {
    return trimmed(
        tav_test::run_capture("DBUS_SESSION_BUS_ADDRESS=" + bus_address_ + " " + command + " 2>&1"));
  }

  // The X window of "main" once it is mapped.
  std::string main_window() const { return x("xdotool search --onlyvisible --name '^Tavro$' | head -n1"); }

  std::string tray_name(const Process& p) const {
    return "org.kde.StatusNotifierItem-" + std::to_string(p.pid()) + "-1";
  }

  tav_test::TempDir home_;
  std::optional<tav_test::Xvfb> xvfb_;
  std::string bus_address_;
  std::optional<Process> bus_;
};

TEST_F(AppTest, ThePermissionProbeEndsAtOnceAndWritesNothing) {
  for (const char* value : {"", "1"}) {
    tav_test::LoggedRun run;
    start(run, {{"TAV_PERMISSION_PROBE", value}});
    EXPECT_EQ(run.proc->wait(kBound), 0);
    EXPECT_EQ(run.output(), "");
    // Only the output file of the test is in the data folder: no host ID was made.
    EXPECT_FALSE(std::filesystem::exists(run.data->path() / "id"));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "share"));
  }
  EXPECT_EQ(main_window(), "");
}

// Without its bus the program has neither a single instance nor a tray: it stops before it starts a
// host service.
TEST_F(AppTest, WithoutASessionBusTheProgramStopsWith101BeforeItsHostService) {
  tav_test::LoggedRun run;
  start(run, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()}});
  EXPECT_EQ(run.proc->wait(kBound), 101);
  EXPECT_TRUE(run.has("программа не запустилась: значок в трее: нет сеансовой шины")) << run.output();
  EXPECT_FALSE(run.has("ID "));
  EXPECT_FALSE(std::filesystem::exists(run.data->path() / "id"));
}

TEST_F(AppTest, TheFirstStartShowsItsIdAndCodeAndASecondStartHandsOverToIt) {
  auto wm =
      Process::start({"openbox", "--sm-disable"}, {{"DISPLAY", xvfb_->display()}}, home_.path() / "wm.log");
  ASSERT_TRUE(wm);
  tav_test::LoggedRun first;
  std::ofstream(first.data->path() / "id") << "123456789\n";
  start(first);
  ASSERT_TRUE(first.wait_for("ID 123 456 789  код ", 1, kBound));
  EXPECT_TRUE(std::regex_search(first.output(), std::regex("(^|\n)ID 123 456 789  код [0-9]{3} [0-9]{3}\n")))
      << first.output();
  ASSERT_TRUE(eventually([&] { return !main_window().empty(); }));
  const std::string window = main_window();
  EXPECT_EQ(x("xdotool getwindowgeometry " + window + " | grep -o 'Geometry: .*'"), "Geometry: 880x560");
  EXPECT_EQ(x("xprop -id " + window + " WM_NORMAL_HINTS | grep -o 'minimum size: .*'"),
            "minimum size: 520 by 300");
  EXPECT_EQ(x("xprop -id " + window + " _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'"), "Icon (32 x 32)");

  // Minimised, then handed over: the second start ends with 0 without a host ID line and the
  // first instance's main window comes back mapped and focused.
  x("xdotool windowminimize --sync " + window);
  ASSERT_TRUE(eventually([&] { return main_window().empty(); }));
  tav_test::LoggedRun second;
  start(second);
  EXPECT_EQ(second.proc->wait(kBound), 0);
  EXPECT_EQ(second.output().find("ID "), std::string::npos) << second.output();
  EXPECT_FALSE(std::filesystem::exists(second.data->path() / "id"));
  ASSERT_TRUE(eventually([&] { return main_window() == window && x("xdotool getactivewindow") == window; }))
      << x("xdotool getactivewindow");
  EXPECT_TRUE(first.proc->running());

  // The tray's Activate (the left click) does the same.
  x("xdotool windowminimize --sync " + window);
  ASSERT_TRUE(eventually([&] { return main_window().empty(); }));
  bus("gdbus call --session --dest " + tray_name(*first.proc) +
      " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  ASSERT_TRUE(eventually([&] { return main_window() == window && x("xdotool getactivewindow") == window; }));
}

TEST_F(AppTest, TheTrayOffersItsPictureAndMenuAndQuitEndsTheProgram) {
  tav_test::LoggedRun run;
  start(run);
  ASSERT_TRUE(run.wait_for("ID ", 1, kBound));
  const std::string dest = "--dest " + tray_name(*run.proc);
  const std::string item =
      bus("gdbus call --session " + dest +
          " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.GetAll "
          "org.kde.StatusNotifierItem");
  EXPECT_NE(item.find("'Id': <'main'>"), std::string::npos) << item.substr(0, 400);
  EXPECT_NE(item.find("'ToolTip': <('', @a(iiay) [], 'Tavro', '')>"), std::string::npos);
  EXPECT_NE(item.find("'IconPixmap': <[(256, 256, [byte"), std::string::npos);
  EXPECT_NE(item.find("'Menu': <objectpath '/MenuBar'>"), std::string::npos);

  const std::string layout =
      bus("gdbus call --session " + dest +
          " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 []");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      layout, m, std::regex(R"(\((\d+), \{'label': <'Открыть'>.*\((\d+), \{'label': <'Выйти'>)")))
      << layout;
  bus("gdbus call --session " + dest + " --object-path /MenuBar --method com.canonical.dbusmenu.Event -- " +
      m[2].str() + " clicked '<0>' 0");
  EXPECT_EQ(run.proc->wait(kBound), 0);
}

}  // namespace
