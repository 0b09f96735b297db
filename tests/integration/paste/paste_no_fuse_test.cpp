// Without FUSE (no usable /dev/fuse, or no fusermount3) the peer's offers are not placed on the
// clipboard at all, and the log says why. Each case runs in a child process of its own (the paste
// thread is one per process) with a private mount namespace in which the part is hidden.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "support/logged.h"
#include "support/process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/win_paste/paste.h"

using namespace tav_engine;
using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// In the child: hides `part` behind an empty file, asks for an offer to be placed and writes what
// the log said, a separator line and the clipboard's formats to `result`. Exit code 2: no private
// mount namespace could be made here.
int place_without(const std::filesystem::path& part, const std::filesystem::path& empty,
                  const std::filesystem::path& result) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 2;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (::mount(empty.c_str(), part.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
  std::mutex mu;
  std::condition_variable cv;
  std::string log;
  common::set_diag_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += std::string(line) + "\n";
    cv.notify_all();
  });
  auto [tx, rx] = make_chan<Ev>();
  win_paste::set(tx, OfferKind{OfferKind::Files{1}}, 1);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return log.find("вставка файлов недоступна") != std::string::npos; });
  }
  const std::string targets = run_capture("xclip -selection clipboard -o -t TARGETS 2>/dev/null");
  std::lock_guard lock(mu);
  std::ofstream(result) << log << "--\n" << targets;
  return 0;
}

TEST(PasteWithoutFuse, OffersAreNotPlacedAndTheLogSaysWhy) {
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
    const auto result = dir.path() / "result";
    std::filesystem::remove(result);
    // The test process has no threads of its own: the child may go on as a normal program.
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                            std::filesystem::directory_iterator()),
              1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(place_without(c.part, empty, result));
    auto child = Process::adopt(pid);
    const auto status = child.wait(60s);
    ASSERT_TRUE(status) << "the child never ended";
    if (*status == 2) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(*status, 0);
    const std::string got = read_file(result);
    const size_t sep = got.find("--\n");
    ASSERT_NE(sep, std::string::npos) << got;
    EXPECT_NE(got.substr(0, sep).find(c.says), std::string::npos) << got;
    EXPECT_EQ(got.substr(sep + 3).find("uri-list"), std::string::npos) << "an offer was placed:\n" << got;
  }
}

}  // namespace
