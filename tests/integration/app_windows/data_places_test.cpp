// Where the real program puts its files when its surroundings are odd: a home or base folder given
// as a relative path, and a data folder on a full disk. The program runs as root of a user and
// mount namespace of its own, so that its home (the user database's /root) can be a temporary
// folder mounted over it and its data folder a small tmpfs filled to the last byte.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/app_computer.h"

namespace {

namespace fs = std::filesystem;
using tav_test::Computer;
using tav_test::eventually;

// Every entry under `dir`, as paths relative to it (folders too).
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

std::string unreachable_server() {
  return "ws://127.0.0.1:" + std::to_string(tav_test::free_tcp_port()) + "/ws";
}

// Ends the program as the tray's «Выйти» does, over its session bus; its exit code.
std::optional<int> quit_from_tray(Computer& c) {
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (c.home.path() / "bus").string() + " ";
  const std::string dest = "--dest org.kde.StatusNotifierItem-" + std::to_string(c.run.proc->pid()) + "-1";
  const std::string layout = tav_test::run_capture(
      bus + "gdbus call --session " + dest +
      " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 [] 2>&1");
  std::smatch m;
  if (!std::regex_search(layout, m, std::regex(R"(\((\d+), \{'label': <'Выйти'>)"))) return std::nullopt;
  tav_test::run_capture(bus + "gdbus call --session " + dest +
                        " --object-path /MenuBar --method com.canonical.dbusmenu.Event -- " + m[1].str() +
                        " clicked '<0>' 0 2>&1");
  return c.run.proc->wait(tav_test::kAppBound);
}

// A relative or empty HOME, or a relative base folder without HOME, is ignored as an unset one:
// the program's data folder and the web view's storage and cache go under the user's home from the
// user database, and nothing at all is made in the folder the program was started from, through a
// whole start (main page drawn, its storage used) and quit.
TEST(DataPlaces, ARelativeHomeOrBaseFolderLeavesNothingInTheCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program's home is a folder mounted over root's";
  const passwd* root = ::getpwuid(0);
  ASSERT_TRUE(root && root->pw_dir && root->pw_dir[0] == '/');
  const std::string unset =
      "-u TAV_DATA_DIR -u HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME "
      "-u XDG_RUNTIME_DIR";
  const std::pair<const char*, const char*> cases[] = {
      {"a relative HOME", "HOME=relhome"},
      {"an empty HOME", "HOME="},
      {"a relative XDG_DATA_HOME without HOME", "XDG_DATA_HOME=rel/xdg"},
      {"relative cache and runtime folders without HOME", "XDG_CACHE_HOME=rel/cache XDG_RUNTIME_DIR=rel/run"},
  };
  for (const auto& [what, set] : cases) {
    SCOPED_TRACE(what);
    Computer c;
    const fs::path home = c.home.path() / "home", here = c.home.path() / "here";
    fs::create_directories(home);
    fs::create_directories(here);
    c.wrapper = {"unshare",
                 "--user",
                 "--map-root-user",
                 "--mount",
                 "sh",
                 "-c",
                 "mount --bind \"$0\" \"$1\" && cd \"$2\" && exec env " + unset + " " + set + " \"$3\"",
                 home.string(),
                 root->pw_dir,
                 here.string()};
    ASSERT_TRUE(c.start("", unreachable_server(), 1280, 800));
    ASSERT_TRUE(c.run.wait_for("код ", 1, tav_test::kAppBound)) << c.story("program");
    const std::string main = c.wait_window("Tavro");
    ASSERT_TRUE(!main.empty() && eventually([&] { return c.shows_colour(main, tav_test::kLime, 650); }))
        << "the main page was never drawn\n"
        << c.story("program");
    ASSERT_EQ(quit_from_tray(c), 0) << c.story("program");

    EXPECT_EQ(entries(here), std::set<std::string>()) << c.story("program");
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/Tavro/id")) << c.story("program");
  }
}

// A data folder on a full disk: the program runs and logs why it cannot keep its records, and leaves
// no empty file behind, neither in a fresh folder nor beside an earlier log, which keeps every
// whole line it had.
TEST(DataPlaces, AFullDiskLeavesNoEmptyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bus must know the program's user as its own";
  const std::string earlier = "1700000000 an earlier line\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // what the folder holds before
    const char* logged;                        // a line the program logs
  };
  const Case cases[] = {
      {"a fresh folder", {}, "не подключается к серверу"},
      {"a folder with a log of an earlier run",
       {{"diag.log", earlier},
        {"id", "123456789\n"},
        {"host.key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}},
       "нет связи с сервером"},
  };
  for (const auto& [what, files, logged] : cases) {
    SCOPED_TRACE(what);
    Computer c;
    const fs::path seed = c.home.path() / "seed";
    fs::create_directories(seed);
    for (const auto& [name, text] : files) std::ofstream(seed / name) << text;
    // The files are copied into the tmpfs, which a filler then fills to the last byte.
    c.data_dir = c.home.path() / "full";
    fs::create_directories(*c.data_dir);
    c.wrapper = {"unshare",
                 "--user",
                 "--map-root-user",
                 "--mount",
                 "sh",
                 "-c",
                 "mount -t tmpfs -o size=256k tav-full \"$0\" && cp -a \"$1\"/. \"$0\"/ && "
                 "(cat /dev/zero > \"$0\"/filler 2>/dev/null; true) && exec \"$2\"",
                 c.data_dir->string(),
                 seed.string()};
    ASSERT_TRUE(c.start("", unreachable_server(), 1280, 800));
    ASSERT_TRUE(c.run.wait_for(logged, 1, tav_test::kAppBound)) << c.story("program");
    const fs::path seen =
        fs::path("/proc/" + std::to_string(c.run.proc->pid()) + "/root") / c.data_dir->relative_path();
    std::vector<std::string> empty;
    for (const auto& name : entries(seen))
      if (fs::is_regular_file(seen / name) && fs::file_size(seen / name) == 0) empty.push_back(name);
    EXPECT_EQ(empty, std::vector<std::string>()) << c.story("program");
    if (files.contains("diag.log")) {
      const std::string log = tav_test::read_file(seen / "diag.log");
      EXPECT_TRUE(log.starts_with(earlier) && log.ends_with("\n")) << log;
    }
  }
}

}  // namespace
