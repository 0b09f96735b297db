#pragma once
// A token bucket per key: a key may spend `burst` units at once and earns one back every `every`.
// Each key keeps one instant, the moment its bucket is full again (the "theoretical arrival time");
// keys whose bucket is full are forgotten, so the table holds only keys that spent recently. They
// are looked for a couple at a time with each spend, so that no call walks the whole table, nor
// grows it all at once (`DenseMap`), however many keys spent lately.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "dense_map.h"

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
  struct KeyHash {
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // Looks at the next `steps` keys of a walk through the table that never ends, forgetting those
  // whose bucket is full.
  void forget_full(Clock::time_point now, size_t steps);

  Clock::duration every_;
  Clock::duration slack_;  // (burst - 1) units: how far ahead of now a bucket may be and still spend
  DenseMap<std::string, Clock::time_point, KeyHash> full_at_;
  size_t walk_ = 0;  // the key looked at next is the one below this
};

}  // namespace tav_signal
