// A program that dies without any chance to clean up (SIGKILL) leaves no paste folder mounted, and
// however the program ends, its paste folder goes.
// The race this guards against is narrow (the dying process still holding the FUSE device when
// fusermount3 looks at the mount), so the case is repeated; each round is a fresh child, made
// from this test process while it has no threads so that the child may go on as a normal program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "tav_engine/win_paste/paste.h"

using namespace tav_engine;
using namespace std::chrono_literals;

namespace {

bool mounted(const std::filesystem::path& at) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == at.string()) return true;
  }
  return false;
}

bool unmounted_within(const std::filesystem::path& at, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (!mounted(at)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !mounted(at);
}

// The FUSE device of the mount, found among this process's descriptors.
int fuse_device() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/fuse") return std::stoi(e.path().filename());
  }
  return -1;
}

struct Death {
  const char* name;
  // The device outlives the rest of the program until fusermount3 has looked at the mount: what
  // a dying thread still holding it does, made certain here by a grandchild that keeps only the
  // device, takes the first request (fusermount3's probe) and leaves without an answer.
  bool device_outlives;
  int rounds;
};

class PasteCrash : public ::testing::TestWithParam<Death> {};

TEST_P(PasteCrash, AKilledProgramLeavesNoFolderMounted) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  const int kRounds = GetParam().rounds;
  // The grandchild that holds the device outlives its parent; as its reaper this process keeps its
  // number from being reused until it has been killed and collected here (killing a number that
  // init had reaped could hit an unrelated process).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerReaper {
    ~NoLongerReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_longer_reaper;
  int left_mounted = 0;
  for (int round = 0; round < kRounds; ++round) {
    tav_test::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto fs = win_paste::PasteFs::mount(dir.path());
      pid_t holder = 0;
      if (fs && GetParam().device_outlives) {
        const int dev = fuse_device();
        std::vector<char> buf(1 << 20);
        holder = dev < 0 ? -1 : ::fork();
        if (holder == 0) {
          ::dup2(dev, 0);
          ::close_range(1, ~0U, 0);
          while (::read(0, buf.data(), buf.size()) < 0 && errno == EINTR) {
          }
          ::_exit(0);
        }
      }
      const char said = fs && holder >= 0 ? 'y' : 'n';
      (void)!::write(fds[1], &said, 1);
      (void)!::write(fds[1], &holder, sizeof holder);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char said = 0;
    pid_t holder = 0;
    const bool heard =
        ::read(fds[0], &said, 1) == 1 && ::read(fds[0], &holder, sizeof holder) == sizeof holder;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(heard && said == 'y') << "round " << round << ": the child could not mount";
    if (!unmounted_within(dir.path(), 20s)) {
      ++left_mounted;
      ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    // The program's other helpers that outlived it (its unmount watcher, fusermount3) came here too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  EXPECT_EQ(left_mounted, 0) << "of " << kRounds << " killed programs left their folder mounted";
}

// The paste folders the program makes in the runtime folder.
std::vector<std::filesystem::path> paste_folders(const std::filesystem::path& runtime) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(runtime, ec))
    if (e.path().filename().string().starts_with("tavro-paste-")) out.push_back(e.path());
  return out;
}

// However the program ends (it leaves by _exit, as the application does, or by a signal), its
// paste folder is unmounted and removed, not left empty in the runtime folder.
TEST(PasteFolder, GoesWithTheProgramHoweverItEnds) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  auto xvfb = tav_test::Xvfb::start(320, 200);
  ASSERT_TRUE(xvfb);
  struct End {
    const char* name;
    int signal;  // 0: the program exits by itself
  } ends[] = {{"exit", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    tav_test::TempDir runtime;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv("DISPLAY", xvfb->display().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
      auto [tx, rx] = make_chan<Ev>();
      win_paste::set(tx, OfferKind{OfferKind::Files{1}}, 1);
      char said = 'n';
      for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        auto folders = paste_folders(runtime.path());
        if (folders.size() == 1 && mounted(folders[0])) {
          said = 'y';
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      (void)!::write(fds[1], &said, 1);
      if (end.signal == 0) ::_exit(0);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char said = 0;
    const bool heard = ::read(fds[0], &said, 1) == 1;
    ::close(fds[0]);
    if (end.signal != 0 || !heard) ::kill(pid, end.signal != 0 ? end.signal : SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(heard && said == 'y') << "the program never mounted its paste folder";
    std::vector<std::filesystem::path> left;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      left = paste_folders(runtime.path());
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " folder(s) left, first " << left.front();
    for (const auto& f : left) ::umount2(f.c_str(), MNT_DETACH);
    // The program's helpers that outlived it (its unmount watcher, fusermount3) came here too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Deaths, PasteCrash,
                         ::testing::Values(Death{"AtOnce", false, 10},
                                           Death{"DeviceOutlivesTheRest", true, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
