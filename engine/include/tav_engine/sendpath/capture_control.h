#pragma once
// What the video send path asks of a running screen capture. The session adapts its capture (the
// shared flag cells and the width change) to this; tests record the calls.
#include <cstdint>
#include <optional>
#include <utility>

namespace tav_engine {

class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // The next encode must be a keyframe; the request time is noted only when none is pending.
  virtual void request_keyframe(uint64_t now_us) = 0;
  // A new target bit rate for the next captured picture.
  virtual void set_pending_bitrate(uint64_t bps) = 0;
  // No picture captured before `until_us` is encoded; never lowers an existing hold.
  virtual void raise_hold_until(uint64_t until_us) = 0;
  virtual uint64_t source_width() = 0;
  // Rebuilds the encoder for a new width; the new (width, height), or nothing when the size stays
  // or the rebuild failed.
  virtual std::optional<std::pair<uint64_t, uint64_t>> set_width(uint64_t width) = 0;
};

}  // namespace tav_engine
