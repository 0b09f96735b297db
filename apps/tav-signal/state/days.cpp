/*
 * Counts days from a start set at construction: the wall-clock day, capped at one past the newest
 * known day, plus whole steady-clock days elapsed.
 */
#include "days.h"

#include <algorithm>

namespace tav_signal {

ServiceDays::ServiceDays(uint32_t known, uint32_t wall, Clock::time_point now)
    : start_(known == 0 ? wall : std::min(wall, known + 1)), skipped_(wall - start_), began_(now) {}

uint32_t ServiceDays::today(Clock::time_point now) const {
  const auto ran = std::chrono::floor<std::chrono::days>(std::max(now, began_) - began_);
  return start_ + uint32_t(ran.count());
}

}  // namespace tav_signal
