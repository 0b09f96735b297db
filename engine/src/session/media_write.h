#pragma once
// The stack's media writers as the session uses them.
#include <optional>
#include <span>

#include "tav_engine/result.h"
#include "tav_rtc/rtc.h"

namespace tav_engine {

enum class MediaCodec { H264, Opus };

// The payload type to write `codec` with on `mid`: nothing while the stack has no writer for the
// media, a nullopt inside when the peer negotiated no such codec.
std::optional<std::optional<uint8_t>> media_payload_type(const tav_rtc::Rtc& rtc, const tav_rtc::Mid& mid,
                                                         MediaCodec codec);
Result<void> media_write(tav_rtc::Rtc& rtc, const tav_rtc::Mid& mid, uint8_t pt, tav_rtc::Instant now,
                         uint32_t media_time, std::span<const uint8_t> data);
void media_request_keyframe(tav_rtc::Rtc& rtc, const tav_rtc::Mid& mid);

}  // namespace tav_engine
