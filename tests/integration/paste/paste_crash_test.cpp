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

// Polls `done` until it holds or `bound` has passed; true when it held.
template <class F>
bool within(std::chrono::seconds bound, F done) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Forks a child that runs `body` with the write end of a pipe, over which it tells this process how
// it went; `body` ends the child itself, by _exit or by waiting to be killed (what it made must stay
// as it is until then). Returns the child's number (-1 when none) and the pipe's read end.
template <class Body>
std::pair<pid_t, int> fork_telling(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::abort();
  }
  ::close(fds[1]);
  if (pid < 0) ::close(fds[0]);
  return {pid, pid < 0 ? -1 : fds[0]};
}

// The program's helpers that outlived it (its unmount watcher, fusermount3) came to this process,
// their reaper, when it ended.
void collect_leftovers() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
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
    const auto [pid, said_fd] = fork_telling([&](int to) {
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
      (void)!::write(to, &said, 1);
      (void)!::write(to, &holder, sizeof holder);
      for (;;) ::pause();
    });
    ASSERT_GE(pid, 0);
    char said = 0;
    pid_t holder = 0;
    const bool heard =
        ::read(said_fd, &said, 1) == 1 && ::read(said_fd, &holder, sizeof holder) == sizeof holder;
    ::close(said_fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(heard && said == 'y') << "round " << round << ": the child could not mount";
    if (!within(20s, [&] { return !mounted(dir.path()); })) {
      ++left_mounted;
      ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    collect_leftovers();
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
    const auto [pid, said_fd] = fork_telling([&](int to) {
      ::setenv("DISPLAY", xvfb->display().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
      auto [tx, rx] = make_chan<Ev>();
      win_paste::set(tx, OfferKind{OfferKind::Files{1}}, 1);
      const bool one_mounted = within(30s, [&] {
        auto folders = paste_folders(runtime.path());
        return folders.size() == 1 && mounted(folders[0]);
      });
      const char said = one_mounted ? 'y' : 'n';
      (void)!::write(to, &said, 1);
      if (end.signal == 0) ::_exit(0);
      for (;;) ::pause();
    });
    ASSERT_GE(pid, 0);
    char said = 0;
    const bool heard = ::read(said_fd, &said, 1) == 1;
    ::close(said_fd);
    if (end.signal != 0 || !heard) ::kill(pid, end.signal != 0 ? end.signal : SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(heard && said == 'y') << "the program never mounted its paste folder";
    std::vector<std::filesystem::path> left;
    within(20s, [&] {
      left = paste_folders(runtime.path());
      return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " folder(s) left, first " << left.front();
    for (const auto& f : left) ::umount2(f.c_str(), MNT_DETACH);
    collect_leftovers();
  }
}

INSTANTIATE_TEST_SUITE_P(Deaths, PasteCrash,
                         ::testing::Values(Death{"AtOnce", false, 10},
                                           Death{"DeviceOutlivesTheRest", true, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
