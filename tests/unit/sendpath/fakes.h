#pragma once
// A fake clock and a capture that records what the send path asked of it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tav_engine/sendpath/capture_control.h"

namespace sendpath_test {

using Instant = std::chrono::steady_clock::time_point;

// Both clocks of the send path, moved together: instants for timers, microseconds for the capture.
struct FakeClock {
  Instant t0 = Instant{} + std::chrono::hours(1);
  uint64_t us0 = 7'000'000'000;
  Instant at(int64_t ms) const { return t0 + std::chrono::milliseconds(ms); }
  uint64_t us(int64_t ms) const { return us0 + static_cast<uint64_t>(ms) * 1000; }
};

class RecordingCapture : public tav_engine::CaptureControl {
 public:
  void request_keyframe(uint64_t now_us) override {
    keyframes.push_back(now_us);
    if (keyframe_at == 0) keyframe_at = now_us;
  }
  void set_pending_bitrate(uint64_t bps) override { pending.push_back(bps); }
  void raise_hold_until(uint64_t until_us) override { holds.push_back(until_us); }
  uint64_t source_width() override { return source; }
  std::optional<std::pair<uint64_t, uint64_t>> set_width(uint64_t width) override {
    width_calls.push_back(width);
    if (!width_ok) return std::nullopt;
    uint64_t w = std::min(width, source) & ~uint64_t{1};
    return std::pair{w, (w * 9 / 16) & ~uint64_t{1}};
  }

  uint64_t source = 1920;
  bool width_ok = true;
  uint64_t keyframe_at = 0;
  std::vector<uint64_t> keyframes, pending, holds, width_calls;
};

}  // namespace sendpath_test
