#pragma once
// The byte budget of the "clip" channel and its brake: when the link shows congestion (a late
// pong or a delayed video report) file and clipboard transfers are slowed so video keeps flowing.
#include <chrono>
#include <optional>

namespace tav_engine {

struct ClipRate {
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr double START = 102'400;  // bytes per second
  static constexpr double FLOOR = 51'200;

  explicit ClipRate(Instant start) : rate_at(start) {}

  // Halves the budget (not below FLOOR), at most once a second; true when it cut.
  bool cut(Instant now);

  double rate = START;            // bytes per second
  Instant rate_at;                // last change of `rate`
  std::optional<Instant> cut_at;  // last cut; the transfer pump pauses for a while after it
};

}  // namespace tav_engine
