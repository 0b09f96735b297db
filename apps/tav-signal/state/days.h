#pragma once
// The days by which an ID no host uses is forgotten, as the server counts them: from the newest day
// its files know, on by each day it has seen pass while running (a steady clock), never by one
// reading of the wall clock. A wall clock ahead of the files (a year fast at boot, or a server that
// stood still) adds one day at most at a start; one behind them is taken as it is, and the days
// read from the files are no later than it. Such a clock forgets nothing early; at worst an ID is
// forgotten later, by the days the server did not run.
#include <chrono>
#include <cstdint>

namespace tav_signal {

class ServiceDays {
 public:
  using Clock = std::chrono::steady_clock;
  // `known`: the newest day the files know (0: none); `wall`: today by the wall clock, in days since
  // 1970.
  ServiceDays(uint32_t known, uint32_t wall, Clock::time_point now);
  uint32_t today(Clock::time_point now) const;
  // The days the wall clock is ahead of the files that are not counted (0: none).
  uint32_t skipped() const { return skipped_; }

 private:
  uint32_t start_;
  uint32_t skipped_;
  Clock::time_point began_;
};

}  // namespace tav_signal
