// The swap of a running executable and the start after an update, on a small program (probe.cpp)
// installed in a temporary folder, updated from a loopback HTTPS site.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "site.h"

extern char** environ;

namespace {

using namespace tav_update_test;
using namespace std::chrono_literals;

// The old version installed as "tav-probe" in a folder of its own, with the FIFO its starts
// report into, held open by the test.
class Installed {
 public:
  Installed() {
    fs::create_directories(dir());
    fs::copy_file(PROBE_OLD, exe());
    fs::permissions(exe(), fs::perms(0755));
    ::mkfifo((dir() / "report").c_str(), 0600);
    report_fd_ = ::open((dir() / "report").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~Installed() { ::close(report_fd_); }
  fs::path dir() const { return tmp_.path() / "app"; }
  fs::path exe() const { return dir() / "tav-probe"; }
  fs::path with(const char* suffix) const { return exe().native() + suffix; }

  // The next report of a start, as key=value pairs; empty when none comes within `bound`.
  std::map<std::string, std::string> report(std::chrono::milliseconds bound) {
    std::string text = reports(1, bound);
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (auto eq = l.find('='); eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    return out;
  }

  // The text of the next `count` reports, which several starts may write at once; what came within
  // `bound` when fewer came.
  std::string reports(size_t count, std::chrono::milliseconds bound) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + bound;
    auto ends = [&] {
      size_t n = 0;
      for (size_t at = 0; (at = text.find("end\n", at)) != std::string::npos; at += 4) ++n;
      return n;
    };
    while (ends() < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{report_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return text;
      // One report at a time for a single one: a later start's report stays for the next call.
      char buf[512];
      ssize_t n = ::read(report_fd_, buf, count == 1 ? 1 : sizeof buf);
      if (n > 0) text.append(buf, size_t(n));
    }
    return text;
  }

 private:
  tav_test::TempDir tmp_;
  int report_fd_ = -1;
};

// A child in a process group of its own (so that cleaning up also ends what it started), its
// standard input and output on pipes.
struct Piped {
  tav_test::Process proc;
  int in = -1, out = -1;
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

// `errors_too`: standard error goes to the output pipe as well (and so does that of the programs
// the child starts).
std::unique_ptr<Piped> spawn_piped(const std::vector<std::string>& argv, bool errors_too = false) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (errors_too) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  auto p = std::make_unique<Piped>();
  p->in = in[1];
  p->out = out[0];
  if (err != 0) return nullptr;
  p->proc = tav_test::Process::adopt(pid);
  return p;
}

std::string read_line(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + bound;
  char c;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n')
      return line;
    line += c;
  }
}

// The children of `parent`, found through their /proc entries.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string line;
    std::getline(std::ifstream(it->path() / "stat"), line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(it->path().filename()));
  }
  return out;
}

// True once `pid` holds a pidfd: it is waiting for another process to end.
bool holds_pidfd(pid_t pid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == "anon_inode:[pidfd]") return true;
  return false;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The names in the program's folder.
std::set<std::string> beside(const Installed& app) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(app.dir())) names.insert(e.path().filename());
  return names;
}

// A session bus of the test's own.
struct Bus {
  tav_test::TempDir dir;
  std::optional<tav_test::Process> daemon;
  std::string address = "unix:path=" + (dir.path() / "bus").string();
  bool start() {
    daemon = tav_test::Process::start(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, {},
        dir.path() / "log");
    return daemon && wait_until([&] { return fs::exists(dir.path() / "bus"); }, std::chrono::seconds(60));
  }
};

// A loopback site that offers the new version, and the old version installed, checking it for an
// update (its standard error on the output pipe too with `errors_too`), past the point where it
// applied the one found.
struct CheckedUpdate {
  std::unique_ptr<TestSite> site;
  Installed app;
  tav_test::TempDir data;
  std::unique_ptr<Piped> old;

  // Starts the site and the check; false (with a failure recorded) when either did not get far.
  bool start(bool errors_too = false) {
    site = TestSite::start();
    EXPECT_TRUE(site) << "the test site did not start";
    if (!site) return false;
    const std::string fresh = slurp(PROBE_NEW);
    put(site->root() / "tav-probe-2.0.0", fresh);
    site->publish(
        manifest("2.0.0", {{"linux-x86_64", "tav-probe-2.0.0", fresh.size(), sha256_of(PROBE_NEW)}}));
    old = spawn_piped({app.exe().string(), "check", site->origin(), site->key().public_key().b64(),
                       site->ca_file().string(), (data.path() / "update").string()},
                      errors_too);
    EXPECT_TRUE(old);
    if (!old) return false;
    const std::string said = read_line(old->out, 60s);
    EXPECT_EQ(said, "applied");
    return said == "applied";
  }
};

TEST(UpdateSwap, RestartsAsTheNewVersionWhichWaitsForTheOldAndDeletesIt) {
  CheckedUpdate u;
  ASSERT_TRUE(u.start());
  Installed& app = u.app;
  const auto& old = u.old;
  const pid_t old_pid = old->proc.pid();

  // The new version is running and waits for the old one, which is still alive.
  pid_t new_pid = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto kids = children_of(old_pid);
        if (kids.size() == 1) new_pid = kids[0];
        return new_pid != 0 && holds_pidfd(new_pid);
      },
      10s))
      << "the new version did not start waiting";
  EXPECT_EQ(slurp(app.exe()), slurp(PROBE_NEW));
  EXPECT_EQ(slurp(app.with(".old")), slurp(PROBE_OLD));

  ::close(old->in);
  old->in = -1;
  ASSERT_EQ(old->proc.wait(30s), 0);

  auto report = app.report(30s);
  EXPECT_EQ(report["version"], "2.0.0");
  EXPECT_EQ(report["args"], "--after-update " + std::to_string(old_pid));
  EXPECT_EQ(report["previous"], "ended");
  EXPECT_EQ(report["old"], "absent");
  // Only standard input, output and error come from the old process, not what it had open.
  EXPECT_EQ(report["fds"], "");
  EXPECT_FALSE(fs::exists(app.with(".old")));
  EXPECT_EQ(beside(app), std::set<std::string>({"tav-probe", "report"}));
  EXPECT_TRUE((fs::status(app.exe()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The new version runs: the download it came from is gone.
  EXPECT_TRUE(fs::is_empty(u.data.path() / "update"));
}

// The update checked and applied by an old version that holds the single instance on `bus`, its
// standard error and that of the new version on its output pipe.
bool start_holding_the_instance(const Bus& bus, CheckedUpdate& u) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  ::setenv("PROBE_SINGLE_INSTANCE", "1", 1);
  const bool started = u.start(true);
  ::unsetenv("PROBE_SINGLE_INSTANCE");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return started;
}

// The old version holds the single instance and is slow to end, past the new version's wait of
// about 15 s: the new version waits for it instead of handing over to it, and then runs.
TEST(UpdateSwap, TheNewVersionTakesOverFromAnOldOneSlowToEnd) {
  Bus bus;
  ASSERT_TRUE(bus.start()) << "the session bus did not start";
  CheckedUpdate u;
  ASSERT_TRUE(start_holding_the_instance(bus, u));
  Installed& app = u.app;
  const auto& old = u.old;

  // Past the after-update wait the new version finds the name held by the old one and says that it
  // waits for it (on the standard error it shares with the old one).
  const std::string waiting = "обновление: жду, пока закончится прежняя версия";
  bool said = false;
  std::string heard;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !said && std::chrono::steady_clock::now() < until;) {
    const std::string line = read_line(old->out, 120s);
    said = line == waiting;
    heard += line + "\n";
  }
  ASSERT_TRUE(said) << "the new version did not wait for the old one; the output was:\n" << heard;

  ::close(old->in);
  old->in = -1;
  ASSERT_EQ(old->proc.wait(30s), 0);
  auto report = app.report(60s);
  EXPECT_EQ(report["version"], "2.0.0");
  EXPECT_EQ(report["instance"], "primary");
  EXPECT_EQ(report["previous"], "ended");
}

// The old version stopped (SIGSTOP) once it has started the new one, as one that never ends: the
// new version waits a minute in all, then ends it (SIGTERM, which a stopped process does not act
// on, then SIGKILL), says each step, and runs as the single instance.
TEST(UpdateSwap, AnOldVersionThatNeverEndsIsEndedAfterAMinute) {
  Bus bus;
  ASSERT_TRUE(bus.start()) << "the session bus did not start";
  CheckedUpdate u;
  ASSERT_TRUE(start_holding_the_instance(bus, u));
  ASSERT_EQ(::kill(u.old->proc.pid(), SIGSTOP), 0);

  const std::vector<std::string> expected = {
      "обновление: жду, пока закончится прежняя версия",
      "обновление: прежняя версия не закончилась за 60 с — завершаю её (SIGTERM)",
      "обновление: прежняя версия не закончилась за 5 с после SIGTERM — завершаю её принудительно (SIGKILL)",
      "обновление: прежняя версия завершена принудительно (SIGKILL)",
  };
  std::vector<std::string> said;
  for (auto until = std::chrono::steady_clock::now() + 180s;
       said.size() < expected.size() && std::chrono::steady_clock::now() < until;) {
    const std::string line = read_line(u.old->out, 180s);
    if (line.starts_with("обновление: ")) said.push_back(line);
  }
  EXPECT_EQ(said, expected);
  EXPECT_EQ(u.old->proc.wait(30s), 128 + SIGKILL);
  auto report = u.app.report(60s);
  EXPECT_EQ(report["version"], "2.0.0");
  EXPECT_EQ(report["instance"], "primary");
  EXPECT_EQ(report["previous"], "ended");
}

// Everything the child and what it started write to the output pipe, until all of them have closed it.
std::string read_to_end(int fd, std::chrono::milliseconds bound) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ssize_t n = 0;
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || (n = ::read(fd, buf, sizeof buf)) <= 0)
      return text;
    text.append(buf, size_t(n));
  }
}

// A number after "--after-update" that names no older copy of the program, but another program of
// this user or a copy of this program that was not replaced, is nobody to wait for: the start goes
// on at once, as any start, and leaves that process alone.
TEST(UpdateSwap, AProcessThatIsNotTheOlderCopyIsNotWaitedFor) {
  struct Case {
    const char* what;
    std::vector<std::string> named;  // the process whose number follows "--after-update"
    const char* says;                // what it prints once it runs, if anything
    const char* instance;            // how the start then finds the single instance
  };
  Installed app;
  const Case cases[] = {
      {"another program", {"/bin/sleep", "600"}, nullptr, "primary"},
      {"a copy of this program that holds the single instance",
       {app.exe().string(), "hold"},
       "holding",
       "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bus bus;
    ASSERT_TRUE(bus.start()) << "the session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    ::setenv("PROBE_SINGLE_INSTANCE", "1", 1);
    auto named = spawn_piped(c.named);
    ASSERT_TRUE(named);
    if (c.says) {
      ASSERT_EQ(read_line(named->out, 60s), c.says);
    }
    auto start = spawn_piped({app.exe().string(), "--after-update", std::to_string(named->proc.pid())}, true);
    ::unsetenv("PROBE_SINGLE_INSTANCE");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(start);

    auto report = app.report(120s);
    EXPECT_EQ(report["instance"], c.instance);
    EXPECT_EQ(report["previous"], "running");
    EXPECT_EQ(start->proc.wait(60s), 0);
    // Nothing was waited for, nothing was ended.
    const std::string said = read_to_end(start->out, 60s);
    EXPECT_EQ(said.find("обновление: "), std::string::npos) << said;
    EXPECT_TRUE(named->proc.running());
  }
}

// Whatever stops a swap, the program stays in place under its own name, and nothing is left
// beside it.
TEST(UpdateSwap, AFailedSwapLeavesTheProgramInPlace) {
  struct Case {
    const char* what;
    std::function<void(const Installed&, const fs::path& build)> prepare;
    std::string build;  // the bytes of the build; its signed digest is always that of the new version
    std::string error;  // the start of the error text
  };
  const std::string fresh = slurp(PROBE_NEW);
  const Case cases[] = {
      {"the build changed since the check", {}, fresh + "x", "скачанный файл изменился, обновление отменено"},
      {"the build deleted since the check", [](const Installed&, const fs::path& b) { fs::remove(b); }, fresh,
       "нет такого файла или папки: "},
      {"the old version's name taken by a folder",
       [](const Installed& app, const fs::path&) { put(app.with(".old") / "blocker", "x"); }, fresh,
       "не удалось заменить программу: нет прав на её папку. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed app;
    tav_test::TempDir data;
    const fs::path build = data.path() / "tav-probe-2.0.0";
    put(build, c.build);
    if (c.prepare) c.prepare(app, build);
    auto run = tav_test::Process::start({app.exe().string(), "apply", build.string(), sha256_of(PROBE_NEW)},
                                        {}, data.path() / "out");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->wait(30s), 1);
    EXPECT_TRUE(slurp(data.path() / "out").starts_with("error: " + c.error)) << slurp(data.path() / "out");
    EXPECT_EQ(slurp(app.exe()), slurp(PROBE_OLD));
    EXPECT_FALSE(fs::is_regular_file(app.with(".old")));
    std::set<std::string> left = beside(app);
    left.erase("tav-probe.old");  // the blocking folder, where there is one
    EXPECT_EQ(left, std::set<std::string>({"tav-probe", "report"}));
  }

  // A build that verifies but cannot be started: the old version goes back over it.
  Installed app;
  tav_test::TempDir data;
  const fs::path build = data.path() / "not-a-program";
  put(build, "no program in here\n");
  auto run = tav_test::Process::start({app.exe().string(), "apply", build.string(), sha256_of(build)}, {},
                                      data.path() / "out");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->wait(30s), 1);
  EXPECT_EQ(slurp(data.path() / "out"), "error: новая версия не запустилась: это не программа для этой системы\n");
  EXPECT_EQ(slurp(app.exe()), slurp(PROBE_OLD));
  EXPECT_EQ(beside(app), std::set<std::string>({"tav-probe", "report"}));
}

// A file system of its own at `at`, small enough to fill; unmounted at the end. Needs root.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tav-test", at.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Writes a file until no byte more fits.
  bool fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::vector<char> block(1 << 20, 'x');
    ssize_t n = 0;
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    const int err = errno;
    ::close(fd);
    return n < 0 && err == ENOSPC;
  }
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A program folder on a full disk and one on a read-only disk fail for different reasons, and the
// user is told which: room is made by deleting files, rights by an administrator.
TEST(UpdateSwap, AFullDiskIsToldApartFromMissingRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  struct Case {
    const char* what;
    bool (SmallDisk::*prepare)();
    std::string error;  // the start of the error text
  } cases[] = {
      {"no room left", &SmallDisk::fill,
       "не удалось заменить программу: на диске нет места для новой версии. "},
      {"a read-only disk", &SmallDisk::make_read_only,
       "не удалось заменить программу: нет прав на её папку. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tav_test::TempDir tmp;
    SmallDisk disk(tmp.path() / "app");
    ASSERT_TRUE(disk.mounted()) << "tmpfs not mounted: " << std::strerror(errno);
    const fs::path exe = tmp.path() / "app" / "tav-probe";
    fs::copy_file(PROBE_OLD, exe);
    fs::permissions(exe, fs::perms(0755));
    const fs::path build = tmp.path() / "tav-probe-2.0.0";
    put(build, slurp(PROBE_NEW));
    ASSERT_TRUE((disk.*c.prepare)());
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) before.insert(e.path().filename());

    auto run = tav_test::Process::start({exe.string(), "apply", build.string(), sha256_of(PROBE_NEW)}, {},
                                        tmp.path() / "out");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->wait(30s), 1);
    const std::string out = slurp(tmp.path() / "out");
    EXPECT_TRUE(out.starts_with("error: " + c.error)) << out;
    EXPECT_EQ(slurp(exe), slurp(PROBE_OLD));
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) after.insert(e.path().filename());
    EXPECT_EQ(after, before);
  }
}

// Two swaps at once in one process, as two presses of the page's button: they run one after the
// other, each with a copy of its own. The first puts the new version in place and starts it; the
// second then finds the running executable replaced and fails without touching anything. One new
// version runs, and nothing is left beside it.
TEST(UpdateSwap, OverlappingSwapsInOneProcessLeaveOneNewVersion) {
  Installed app;
  tav_test::TempDir data;
  const fs::path build = data.path() / "tav-probe-2.0.0";
  put(build, slurp(PROBE_NEW));
  auto run = tav_test::Process::start(
      {app.exe().string(), "apply-twice", build.string(), sha256_of(PROBE_NEW)}, {}, data.path() / "out");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->wait(120s), 0);
  const std::string out = slurp(data.path() / "out");
  EXPECT_TRUE(out.starts_with("applied\nerror: ") || out.ends_with("\napplied\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(slurp(app.exe()), slurp(PROBE_NEW));
  EXPECT_EQ(app.report(60s)["version"], "2.0.0");
  EXPECT_TRUE(wait_until([&] { return beside(app) == std::set<std::string>({"tav-probe", "report"}); }, 60s));
}

}  // namespace
