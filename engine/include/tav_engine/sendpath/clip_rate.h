#pragma once
// The byte budget of the "clip" channel and its brake: when the link shows congestion (a late
// pong or a delayed video report) file and clipboard transfers are slowed so video keeps flowing.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tav_engine {

struct ClipRate {
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr double START = 102'400;  // bytes per second
  static constexpr double FLOOR = 51'200;
  static constexpr double CEILING = 2'621'440;

  explicit ClipRate(Instant start) : rate_at(start) {}

  // Halves the budget (not below FLOOR), at most once a second; true when it cut.
  bool cut(Instant now);
  // A new burst of transfers starts slow.
  void restart(Instant now) {
    rate = START;
    rate_at = now;
  }

  // What the transfer pump may do in one turn.
  struct Turn {
    bool go = false;            // false: nothing is sent before `wait_until`
    Instant wait_until;         // when `go` is false
    double rate = 0;            // bytes per second for this turn
    uint64_t buffer_limit = 0;  // bytes the channel may hold before the pump stops writing
  };
  // Decides one turn: a pause for 3 s after a cut; while the video needs protection (its pacer
  // queues or a recent video cut) a pause whenever the pacer needs more than 15 ms to drain and
  // otherwise a third of the video's pacing rate; the budget grows by 40 % once a second up to
  // CEILING. `drain_ms` and `pacer_bps` are the video pacer's.
  Turn turn(Instant now, bool protect_video, double drain_ms, double pacer_bps, bool host);

  double rate = START;            // bytes per second
  Instant rate_at;                // last change of `rate`
  std::optional<Instant> cut_at;  // last cut; the transfer pump pauses for a while after it
};

}  // namespace tav_engine
