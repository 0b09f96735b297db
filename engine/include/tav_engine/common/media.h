#pragma once
// Records that cross from the media side to the session.
#include <cstdint>
#include <span>
#include <vector>

#include "tav_base/annexb.h"

namespace tav_engine::common {

// One encoded H.264 access unit on its way from capture to the video send path.
struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex B; a keyframe begins with SPS and PPS
  uint64_t capture_us = 0;    // now_us of the picture's capture
  uint64_t encoded_us = 0;    // now_us right after the encoder produced it
  uint64_t rtp_ts = 0;        // 90 kHz media time since capture start
  uint64_t extra = 0;         // copied into the frame-timing message
  bool keyframe = false;
  bool ltr = false;  // recovery flag
};

// One picture that came out of the operator's decoder.
struct Decoded {
  uint64_t rtp = 0;
  uint64_t recv_us = 0;
  uint64_t decoded_us = 0;
};

// One monitor of the host, in capture order: primary first, then by left edge, then by top edge.
struct MonitorInfo {
  uint64_t w = 0;
  uint64_t h = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

using tav_base::split_annexb;

}  // namespace tav_engine::common
