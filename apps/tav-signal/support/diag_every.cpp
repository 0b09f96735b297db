/*
 * Logs the first line at once, then at most one line per `every`, counting the lines left out in
 * `left_`; `tick` reports the last line left out once the interval has passed, so a fault that
 * stopped still shows in the log.
 */
#include "diag_every.h"

#include "tav_engine/common/diag.h"

namespace tav_signal {

void DiagEvery::say(std::string line, Clock::time_point now) {
  if (!logged_at_ || now - *logged_at_ >= every_) return log(line, left_, now);
  last_ = std::move(line);
  ++left_;
}

void DiagEvery::tick(Clock::time_point now) {
  // `last_` is itself the line logged here, so the others number left_ - 1: with every 10 s, a
  // line logged at 0 and two left out at 2 s and 4 s, tick at 10 s logs the 4 s line with 1 other
  // over 10 s.
  if (left_ > 0 && now - *logged_at_ >= every_) log(last_, left_ - 1, now);
}

void DiagEvery::log(const std::string& line, uint64_t others, Clock::time_point now) {
  if (others == 0) {
    tav_engine::common::diag(line);
  } else {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - *logged_at_).count();
    tav_engine::common::diagf("{} (ещё таких: {} за последние {} с)", line, others, seconds);
  }
  logged_at_ = now;
  last_.clear();
  left_ = 0;
}

}  // namespace tav_signal
