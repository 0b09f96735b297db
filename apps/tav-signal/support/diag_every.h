#pragma once
// A log line that may come again and again for as long as a fault lasts (a full disk, a fork that
// fails): the first is logged at once, then at most one in every `every`, telling how many like
// it were left out since the last one. The log shows a fault for as long as it lasts without
// being flooded by it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tav_signal {

class DiagEvery {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DiagEvery(Clock::duration every = std::chrono::seconds(10)) : every_(every) {}

  void say(std::string line, Clock::time_point now);
  // Logs the last line left out, with the count of the others, once `every` has passed since a
  // line was logged: a fault that ended is still told in full.
  void tick(Clock::time_point now);

 private:
  void log(const std::string& line, uint64_t others, Clock::time_point now);

  Clock::duration every_;
  std::optional<Clock::time_point> logged_at_;
  std::string last_;   // the latest line left out
  uint64_t left_ = 0;  // lines left out since the last logged
};

}  // namespace tav_signal
