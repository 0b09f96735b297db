/*
 * Gives the monotonic clock in microseconds, so wall-clock changes never move it backwards;
 * leftover nanoseconds are truncated.
 */
#include "tav_engine/common/clock.h"

#include <time.h>

namespace tav_engine::common {

uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace tav_engine::common
