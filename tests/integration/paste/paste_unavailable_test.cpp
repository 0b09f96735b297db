// Without FUSE (no usable /dev/fuse, or no fusermount3), or without a paste thread at all, the
// peer's offers are not placed on the clipboard, nothing else suffers, and the log says why. Each
// case runs in a child process of its own (the paste thread is one per process), made from this
// test process while it has no threads, so that the child may go on as a normal program.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <grp.h>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "support/logged.h"
#include "support/process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/win_paste/paste.h"

using namespace tav_engine;
using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a child and returns its exit status and what it wrote to the pipe it was given.
std::pair<std::optional<int>, std::string> in_child(const std::function<int(int out)>& body) {
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                          std::filesystem::directory_iterator()),
            1)
      << "the test process has threads: a child of it could not go on safely";
  int fds[2];
  if (::pipe(fds) != 0) return {std::nullopt, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {std::nullopt, "no child"};
  }
  auto child = Process::adopt(pid);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return {child.wait(60s), out};
}

void put(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// The log lines of this process, as they are printed.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  Log() {
    common::set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      text += std::string(line) + "\n";
      cv.notify_all();
    });
  }
  std::string wait_for(const std::string& what) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return text.find(what) != std::string::npos; });
    return text;
  }
};

constexpr int NO_NAMESPACE = 2;

TEST(PasteUnavailable, WithoutFuseOffersAreNotPlacedAndTheLogSaysWhy) {
  auto screen = Xvfb::start(320, 240);
  ASSERT_TRUE(screen);
  TempDir dir;
  setenv("DISPLAY", screen->display().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const auto empty = dir.path() / "empty";
  std::ofstream(empty).flush();
  struct Case {
    const char* part;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/fuse", "вставка файлов недоступна: нет доступа к /dev/fuse"},
      {"/usr/bin/fusermount3", "вставка файлов недоступна: FUSE не смонтировался в "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    if (!std::filesystem::exists(c.part)) GTEST_SKIP() << c.part << " is not there to hide";
    // The part is hidden behind an empty file in a mount namespace of the child's own.
    auto [status, got] = in_child([&](int out) {
      if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return NO_NAMESPACE;
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return NO_NAMESPACE;
      if (::mount(empty.c_str(), c.part, nullptr, MS_BIND, nullptr) != 0) return NO_NAMESPACE;
      Log log;
      auto [tx, rx] = make_chan<Ev>();
      win_paste::set(tx, OfferKind{OfferKind::Files{1}}, 1);
      put(out, log.wait_for("вставка файлов недоступна") + "--\n" +
                   run_capture("xclip -selection clipboard -o -t TARGETS 2>/dev/null"));
      return 0;
    });
    ASSERT_TRUE(status) << "the child never ended";
    if (*status == NO_NAMESPACE) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(*status, 0) << got;
    const size_t sep = got.find("--\n");
    ASSERT_NE(sep, std::string::npos) << got;
    EXPECT_NE(got.substr(0, sep).find(c.says), std::string::npos) << got;
    EXPECT_EQ(got.substr(sep + 3).find("uri-list"), std::string::npos) << "an offer was placed:\n" << got;
  }
}

// No thread can be started for the paste: placing and withdrawing offers still return at once
// (they are called on the session's thread), and the log says why.
TEST(PasteUnavailable, WithoutAPasteThreadOffersAreDropped) {
  auto [status, got] = in_child([](int out) {
    // Unprivileged, with no room for another thread of this user.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 3;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
    Log log;
    auto [tx, rx] = make_chan<Ev>();
    const uint64_t placed = win_paste::set(tx, OfferKind{OfferKind::Image{}}, 1);
    win_paste::clear(placed);
    win_paste::set(tx, OfferKind{OfferKind::Files{2}}, 2);
    put(out, log.wait_for("вставка файлов недоступна"));
    return 0;
  });
  ASSERT_TRUE(status) << "the child never ended";
  ASSERT_EQ(*status, 0) << got;
  EXPECT_NE(got.find("вставка файлов недоступна: "), std::string::npos) << got;
}

}  // namespace
