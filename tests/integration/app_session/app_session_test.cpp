// A whole session between two real programs, each on a screen of its own, through tav-signal and
// coturn, driven only through their windows with synthetic input at the X servers: the operator
// types the host's ID and code, the host's user allows, the viewer shows the host's screen, the
// host withdraws control in its banner, the operator ends the session from its toolbar, and both
// journals get their records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/coturn.h"
#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "support/x_desk.h"

namespace {

using namespace std::chrono_literals;
using tav_test::Process;

// The red of the "Отключить" buttons and the lime of "Подключиться" and "Разрешить".
constexpr unsigned long kRed = 0xc73a3a, kLime = 0xc8f53a;

// Whether two colours (0xRRGGBB) are close, as a page's colour ends up on the screen.
bool near_rgb(unsigned long a, unsigned long b) {
  for (int shift : {16, 8, 0}) {
    const long d = static_cast<long>(a >> shift & 255) - static_cast<long>(b >> shift & 255);
    if (d <= -24 || d >= 24) return false;
  }
  return true;
}

// How long anything here is waited for. It only ends a hang: on a loaded machine (a load of 47 on
// 8 cores) the main page took 54 s from its window's mapping to its first drawing, and in a full
// parallel run of the suite over 60 s.
constexpr std::chrono::seconds kBound = 180s;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = kBound) {
  for (auto until = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One computer: a screen with a window manager, a session bus and the program.
struct Computer {
  std::optional<tav_test::Xvfb> screen;
  tav_test::TempDir home;
  std::optional<Process> wm, bus;
  tav_test::LoggedRun run;

  void start(const std::string& id, const std::string& server, int width, int height) {
    screen = tav_test::Xvfb::start(width, height);
    ASSERT_TRUE(screen);
    {
      // The typing here is synthetic: on a loaded machine xdotool can hold a key past the
      // server's repeat delay, and the code would arrive with a digit twice.
      tav_test::Desk desk(screen->display());
      ASSERT_TRUE(desk.d);
      XKeyboardControl keyboard{};
      keyboard.auto_repeat_mode = AutoRepeatModeOff;
      XChangeKeyboardControl(desk.d, KBAutoRepeatMode, &keyboard);
      XSync(desk.d, False);
    }
    wm =
        Process::start({"openbox", "--sm-disable"}, {{"DISPLAY", screen->display()}}, home.path() / "wm.log");
    const std::string bus_address = "unix:path=" + (home.path() / "bus").string();
    bus = Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address},
                         {}, home.path() / "bus.log");
    ASSERT_TRUE(wm && bus);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path() / "bus"); }));
    std::ofstream(run.data->path() / "id") << id << "\n";
    run.proc = Process::start({TAV_PROGRAM},
                              {{"DISPLAY", screen->display()},
                               {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                               {"TAV_DATA_DIR", run.data->path().string()},
                               {"HOME", home.path().string()},
                               {"XDG_DATA_HOME", (home.path() / "share").string()},
                               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                               {"TAV_SERVER", server},
                               {"NO_AT_BRIDGE", "1"}},
                              run.out);
    ASSERT_TRUE(run.proc);
  }

  std::string x(const std::string& command) const {
    return trimmed(
        tav_test::run_capture("DISPLAY=" + screen->display() + " xdotool " + command + " 2>/dev/null"));
  }
  // The mapped window whose title is `title` (each screen shows one program).
  std::string window(const std::string& title) const {
    return x("search --onlyvisible --name '^" + title + "$' | head -n1");
  }
  std::string wait_window(const std::string& title) const {
    std::string w;
    eventually([&] { return !(w = window(title)).empty(); });
    return w;
  }
  // A click at a point of a window, in its own coordinates.
  void click(const std::string& w, int x_, int y_) const {
    x("mousemove --window " + w + " " + std::to_string(x_) + " " + std::to_string(y_) + " click 1");
  }
  std::pair<int, int> pointer() const {
    tav_test::Desk desk(screen->display());
    return desk.pointer();
  }
  // Whether a column of a window (its middle when not given) shows a colour close to `rgb`.
  bool shows_colour(const std::string& w, unsigned long rgb, std::optional<int> at = std::nullopt) const {
    tav_test::Desk desk(screen->display());
    const Window win = std::stoul(w);
    XWindowAttributes a;
    int left = 0, top = 0;
    Window child;
    if (!XGetWindowAttributes(desk.d, win, &a) ||
        !XTranslateCoordinates(desk.d, win, desk.root(), 0, 0, &left, &top, &child))
      return false;
    const int width = a.width, height = a.height;
    XImage* column = XGetImage(desk.d, desk.root(), left + at.value_or(width / 2), top, 1,
                               static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!column) return false;
    bool found = false;
    for (int y = 0; y < height && !found; ++y) found = near_rgb(XGetPixel(column, 0, y), rgb);
    XDestroyImage(column);
    return found;
  }
  // Whether the point of a window, in its own coordinates, shows a colour close to `rgb`.
  bool shows_colour_at(const std::string& w, unsigned long rgb, int x_, int y_) const {
    tav_test::Desk desk(screen->display());
    int left = 0, top = 0;
    Window child;
    if (!XTranslateCoordinates(desk.d, std::stoul(w), desk.root(), x_, y_, &left, &top, &child)) return false;
    XImage* point = XGetImage(desk.d, desk.root(), left, top, 1, 1, AllPlanes, ZPixmap);
    if (!point) return false;
    const bool found = near_rgb(XGetPixel(point, 0, 0), rgb);
    XDestroyImage(point);
    return found;
  }
  // What the program printed and what its journal holds, for a failure's message.
  std::string story(const std::string& who) const {
    std::string out = "--- " + who + "\n" + run.output() + "--- " + who + "'s journal\n";
    for (const auto& record : journal()) out += record.dump() + "\n";
    return out;
  }
  // The mapped windows of this screen with their titles, for a failure's message.
  std::string windows() const {
    return "--- windows on " + screen->display() + "\n" +
           tav_test::run_capture("DISPLAY=" + screen->display() +
                                 " xdotool search --onlyvisible --name . getwindowname %@ 2>&1") +
           "\n";
  }
  std::vector<nlohmann::json> journal() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(run.data->path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A record still being written is left out, not thrown over.
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) out.push_back(std::move(record));
    }
    return out;
  }
};

TEST(AppSession, AWholeSessionThroughTheWindows) {
  auto turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
  ASSERT_TRUE(turn);
  auto signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
  ASSERT_TRUE(signal);

  Computer host, op;
  host.start("111222333", signal->ws_url(), 1280, 720);
  op.start("444555666", signal->ws_url(), 1280, 800);
  ASSERT_TRUE(host.run.wait_for("ID 111 222 333  код ", 1, kBound)) << host.run.output();
  std::smatch m;
  const std::string out = host.run.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("код ([0-9]{3}) ([0-9]{3})")));
  const std::string code = m[1].str() + m[2].str();
  ASSERT_TRUE(host.run.wait_for("жду оператора", 1, kBound));
  ASSERT_TRUE(op.run.wait_for("ID 444 555 666", 1, kBound));

  // The operator's main page: the ID field, then the code (the page moves on by itself), Enter.
  const std::string op_main = op.wait_window("Tavro");
  ASSERT_FALSE(op_main.empty());
  // The page is there once its lime "Подключиться" button is drawn.
  ASSERT_TRUE(eventually([&] { return op.shows_colour(op_main, kLime, 650); }))
      << "the operator's main page was never drawn\n"
      << op.story("operator");
  op.click(op_main, 589, 150);
  op.x("type --delay 40 111222333");
  op.x("type --delay 40 " + code);
  op.x("key Return");

  // The host's request dialog: its lime "Разрешить" is clicked while it is drawn (the page's own
  // lime button lies elsewhere, and dimmed under the dialog), until the banner shows that the
  // session started.
  ASSERT_TRUE(host.run.wait_for("оператор без пропуска", 1, kBound)) << host.run.output();
  const std::string host_main = host.wait_window("Tavro");
  ASSERT_FALSE(host_main.empty());
  const std::string toolbar_title = "Tavro — сеанс", banner_title = "Tavro — подключён";
  bool asked = false;
  ASSERT_TRUE(eventually([&] {
    if (!host.window(banner_title).empty()) return true;
    if (host.shows_colour_at(host_main, kLime, 455, 461)) {  // beside its text
      asked = true;
      host.click(host_main, 527, 461);
    }
    return false;
  })) << (asked ? "the host's banner never appeared after «Разрешить»\n"
                : "the host never showed the request\n")
      << host.story("host") << op.story("operator");

  // The viewer shows the host's screen: a colour painted there comes out in the viewer.
  // Which side stopped shows in both outputs, both journals and what each screen shows.
  const auto sides = [&] {
    return host.story("host") + host.windows() + op.story("operator") + op.windows();
  };
  const std::string viewer = op.wait_window("Tavro — 111 222 333");
  ASSERT_FALSE(viewer.empty()) << "the operator's viewer never appeared\n" << sides();
  tav_test::run_capture("DISPLAY=" + host.screen->display() + " xsetroot -solid magenta");
  ASSERT_TRUE(eventually([&] { return op.shows_colour(viewer, 0xff00ff); }))
      << "the viewer never showed the host's screen\n"
      << sides();

  // The operator's pointer in the viewer moves the host's pointer.
  const auto before = host.pointer();
  op.x("mousemove --window " + viewer + " 300 300");
  ASSERT_TRUE(eventually([&] { return host.pointer() != before; })) << "the operator's input never acted\n"
                                                                    << sides();

  // The host's user withdraws control in the banner: the operator's input stops acting.
  const std::string banner = host.wait_window(banner_title);
  ASSERT_FALSE(banner.empty());
  // Its page is there once its red "Отключить" and the ticked box of "Управление" are drawn; the box
  // drawn unticked shows that the page took the click (and asked the program at the same moment).
  constexpr unsigned long kTicked = 0x3584e4;
  ASSERT_TRUE(eventually(
      [&] { return host.shows_colour(banner, kRed, 700) && host.shows_colour(banner, kTicked, 212); }));
  host.click(banner, 212, 24);
  ASSERT_TRUE(eventually([&] { return !host.shows_colour(banner, kTicked, 212); }));
  const auto held = host.pointer();
  for (int i = 0; i < 20; ++i) {
    op.x("mousemove --window " + viewer + " " + std::to_string(100 + i * 20) + " 200");
    std::this_thread::sleep_for(100ms);
  }
  // Input that still acted would have moved it by now (the first move above took far less).
  EXPECT_EQ(host.pointer(), held);

  // The operator ends the session from its toolbar ("Отключить", its last button).
  const std::string toolbar = op.wait_window(toolbar_title);
  ASSERT_FALSE(toolbar.empty());
  const std::string geometry = op.x("getwindowgeometry " + toolbar);
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex("Geometry: ([0-9]+)x([0-9]+)")));
  const int off_x = std::stoi(m[1].str()) - 55;
  ASSERT_TRUE(eventually([&] { return op.shows_colour(toolbar, kRed, off_x); }));
  op.click(toolbar, off_x, std::stoi(m[2].str()) / 2);

  ASSERT_TRUE(eventually([&] { return !op.journal().empty() && !host.journal().empty(); })) << sides();
  const auto op_record = op.journal().back(), host_record = host.journal().back();
  EXPECT_EQ(op_record["dir"], "out");
  EXPECT_EQ(op_record["id"], "111222333");
  EXPECT_EQ(op_record["result"], "Вы отключились");
  EXPECT_TRUE(op_record["took"].is_string());
  EXPECT_EQ(host_record["dir"], "in");
  EXPECT_EQ(host_record["result"], "Оператор отключился");
  EXPECT_TRUE(host_record["took"].is_string());
  EXPECT_TRUE(
      eventually([&] { return op.window(toolbar_title).empty() && host.window(banner_title).empty(); }));
}

}  // namespace
