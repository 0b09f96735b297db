#include "media_write.h"

namespace tav_engine {

// The stack carries data channels only so far: it has no media writer, so frames and sound are
// not written and no keyframe can be asked for.
std::optional<std::optional<uint8_t>> media_payload_type(const tav_rtc::Rtc&, const tav_rtc::Mid&,
                                                         MediaCodec) {
  return std::nullopt;
}

Result<void> media_write(tav_rtc::Rtc&, const tav_rtc::Mid&, uint8_t, tav_rtc::Instant, uint32_t,
                         std::span<const uint8_t>) {
  return {};
}

void media_request_keyframe(tav_rtc::Rtc&, const tav_rtc::Mid&) {}

}  // namespace tav_engine
