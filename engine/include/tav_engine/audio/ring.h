#pragma once
// Operator side: the adaptive jitter ring between the playback thread, which appends decoded
// sound after every packet, and the device's playback callback, which takes it. Sizes count
// samples (two per stereo frame) at the device rate; K samples make one millisecond.
//
// Playback (re)starts once `target` samples are queued. An underrun that the next packet notices
// within 300 ms widens the target by 20 ms (at most 160 ms); every 10 s without one narrows it by
// 10 ms (down to 60 ms). A ring fuller than `drop_above` (target + 190 ms) is cut back to the
// target, oldest sound first.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tav_engine/audio/device.h"

namespace tav_engine::audio {

// First-in first-out samples on one circular buffer that grows to the largest fill and then
// allocates no more.
class SampleQueue {
 public:
  size_t size() const { return size_; }
  void push(std::span<const float> samples);
  // Takes the oldest sample; the queue must not be empty.
  float pop();
  // Forgets the `n` oldest samples (at most all).
  void drop(size_t n);

 private:
  std::vector<float> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

class Ring {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` must be at least 500 Hz; `now` starts the first calm period.
  Ring(uint32_t rate, Clock::time_point now);

  // After each decoded packet: notices an underrun, adjusts the target and appends `samples`
  // (interleaved stereo at the device rate), cutting an overfull ring.
  void add(std::span<const float> samples, Clock::time_point now);

  // The playback callback: fills `out` (frames of `channels` channels) from the ring, or with
  // silence while waiting for the target fill.
  void fill(OutBlock out, unsigned channels, Clock::time_point now);

  uint64_t k() const { return k_; }
  uint64_t target() const;
  uint64_t drop_above() const;
  size_t size() const;
  bool playing() const;

 private:
  const uint64_t k_;
  mutable std::mutex mu_;
  SampleQueue samples_;
  std::optional<Clock::time_point> last_underrun_;
  uint64_t target_;
  uint64_t drop_above_;
  bool playing_ = false;
  Clock::time_point calm_;  // touched by `add` only
};

}  // namespace tav_engine::audio
