#pragma once
// H.264 over RTP (RFC 6184, packetization mode 1): single NAL unit packets, STAP-A for the small
// non-picture units (parameter sets, SEI, delimiters) and FU-A for units larger than a packet.
#include <cstdint>
#include <span>
#include <vector>

#include "tav_base/result.h"

namespace tav_rtc::rtp::h264 {

// The RTP payloads of one Annex-B access unit, each at most `max_payload` bytes (at least 64).
std::vector<std::vector<uint8_t>> packetize(std::span<const uint8_t> access_unit, size_t max_payload);

// An access unit rebuilt from the payloads of its packets in sequence order.
struct Unit {
  std::vector<uint8_t> annexb;  // each NAL unit after a four-byte start code
  bool keyframe = false;        // holds an IDR slice
};
// Fails on malformed payloads (truncated aggregates, fragments out of order, unsupported types).
tav_base::Result<Unit> depacketize(std::span<const std::span<const uint8_t>> payloads);

// Whether a payload begins a new picture: an aggregate, a non-picture unit, or the first slice of
// a picture (first_mb_in_slice = 0), whole or as the first fragment.
bool starts_picture(std::span<const uint8_t> payload);

}  // namespace tav_rtc::rtp::h264
