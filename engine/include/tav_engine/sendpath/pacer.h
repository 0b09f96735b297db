#pragma once
// The host's pacer: outgoing datagrams wait here and leave at a steady rate while the video link
// is under strain, so that a burst of a large frame does not overflow a narrow path.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "tav_engine/common/bytes.h"
#include "tav_rtc/addr.h"

namespace tav_engine {

// Longest time the queue may take to drain: above it the pacer speeds up.
inline constexpr uint64_t PACER_DRAIN_MS = 400;

struct PacedDatagram {
  Bytes bytes;
  std::optional<tav_rtc::Addr> dest;  // unset: no usable destination, the datagram is dropped
};

class Pacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr double START_RATE = 2'250'000;  // bit/s until the controller sets one

  explicit Pacer(Instant created) : next_send_(created) {}

  // Whether a datagram leaving now goes through the queue: while `quiet_until` lies ahead or
  // anything is still queued (so that order is kept).
  bool should_pace(Instant now) const;
  // Appends one datagram and updates the queuing statistics.
  void queue(Bytes bytes, std::optional<tav_rtc::Addr> dest);
  // The front datagram when its time has come, nothing otherwise. Call repeatedly with the same
  // `now` until it returns nothing; the caller sends what it gets (when it has a destination).
  std::optional<PacedDatagram> pop_due(Instant now);
  // After a release: when the queue needs more than 40 ms to drain, the instant (µs) until which
  // the encoder should pause; the caller raises the capture's hold to it.
  std::optional<uint64_t> hold_until(uint64_t now_us) const;
  // Time until the next datagram may leave; nothing when the queue is empty.
  std::optional<std::chrono::nanoseconds> next_send_in(Instant now) const;

  // Time the queue needs to drain, in ms: queued bits at the pacing rate, sped up so that it never
  // exceeds PACER_DRAIN_MS.
  double drain_ms() const;
  // The same in whole µs (saturating), as announced in the frame timing.
  uint64_t drain_us() const;
  // Whether the queue needs more than 40 ms to drain (the keyframe-request rule and the encoder
  // hold use it). Compared without the division, as queued bits × 25 > rate, so a queue that
  // drains in exactly 40 ms is not slow whatever rounding the division would bring.
  bool draining_slowly() const;

  bool empty() const { return queue_.empty(); }
  uint64_t queued_bytes() const { return queued_bytes_; }
  size_t queued_datagrams() const { return queue_.size(); }
  double rate() const { return rate_; }
  // Non-positive or non-finite rates are ignored: the drain time divides by the rate.
  void set_rate(double bps);

  // While this lies ahead every datagram is paced (set 10 s ahead by a cut of the video rate).
  std::optional<Instant> quiet_until;
  // Statistics for the report: datagrams queued, largest drain time seen when queuing (ms).
  uint64_t paced_datagrams = 0;
  double peak_ms = 0;

 private:
  double effective_rate(uint64_t bytes) const;

  std::deque<PacedDatagram> queue_;
  uint64_t queued_bytes_ = 0;
  Instant next_send_;
  double rate_ = START_RATE;
};

}  // namespace tav_engine
