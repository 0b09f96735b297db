/*
 * Supplies gettimeofday() to the test process. While followed_us is negative, it returns
 * CLOCK_REALTIME plus every skip added so far. After wallclock_follow, it returns kEpochUs plus
 * the followed steady-clock offset, and skips no longer matter. The counters are atomics, so the
 * test thread can move the time while other threads read it.
 */
#include "wallclock.h"

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace {
std::atomic<int64_t> skipped_us{0};
std::atomic<int64_t> followed_us{-1};
constexpr int64_t kEpochUs = 1'700'000'000'000'000;  // an arbitrary instant in 2023
}  // namespace

namespace tav_test {

void wallclock_skip(std::chrono::nanoseconds skip) {
  skipped_us += std::chrono::duration_cast<std::chrono::microseconds>(skip).count();
}

void wallclock_follow(std::chrono::steady_clock::time_point now) {
  followed_us =
      kEpochUs + std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

}  // namespace tav_test

extern "C" int gettimeofday(struct timeval* tv, void*) {
  int64_t us = followed_us.load();
  if (us < 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    us = int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000 + skipped_us.load();
  }
  tv->tv_sec = us / 1'000'000;
  tv->tv_usec = us % 1'000'000;
  return 0;
}
