#pragma once
// A token bucket per key: a key may spend `burst` units at once and earns one back every `every`.
// Each key keeps one instant, the moment its bucket is full again (the "theoretical arrival time");
// keys whose bucket is full are forgotten, so the table holds only keys that spent recently.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tav_signal {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(unsigned burst, Clock::duration every);

  // How long `key` must wait before it may spend a unit; zero when it may now.
  Clock::duration wait(const std::string& key, Clock::time_point now) const;
  // Spends one unit, whether or not one was free (check `wait` first).
  void spend(const std::string& key, Clock::time_point now);
  // Hands one spent unit back; a full bucket stays full.
  void give_back(const std::string& key, Clock::time_point now);

  size_t keys() const { return full_at_.size(); }

 private:
  void forget_full(Clock::time_point now);

  Clock::duration every_;
  Clock::duration slack_;  // (burst - 1) units: how far ahead of now a bucket may be and still spend
  std::unordered_map<std::string, Clock::time_point> full_at_;
  size_t forget_above_;  // the table is swept of full buckets when it grows past this
};

}  // namespace tav_signal
