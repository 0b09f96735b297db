#pragma once
// What the media layer takes from, and adds to, the session descriptions: the MID header
// extension, our sending SSRC with its cname and msid, and the track each negotiated audio or video
// section becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tav_rtc/rtp/session.h"
#include "tav_rtc/sdp/sdp.h"

namespace tav_rtc::rtp {

inline constexpr std::string_view kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr uint16_t kOfferedMidExtension = 4;

bool sends(Direction d);
bool receives(Direction d);

// Fills the media attributes of one local audio or video section. `offer` is the peer's section when
// answering (its MID extension id is taken over), nullptr when offering. A sending section gets
// `ssrc` with `cname` and an msid of `stream` and a track name made of the kind and mid.
void describe_local(sdp::Section& local, const sdp::Section* offer, uint32_t ssrc, const std::string& cname,
                    const std::string& stream);

// The track a negotiated pair of sections gives: directions, the payload types both sides list
// (in our order), NACK when both give it for the video codecs.
Track negotiated_track(const sdp::Section& local, const sdp::Section& remote);
// The MID extension id both sides agreed on, 0 when none.
uint8_t negotiated_mid_extension(const sdp::Section& local, const sdp::Section& remote);

// The first payload type of `codec` (case-insensitive name) among `codecs`; for H.264 the first with
// packetization mode 1 wins over earlier ones without.
std::optional<uint8_t> first_payload_type(const std::vector<sdp::Codec>& codecs, std::string_view codec);

}  // namespace tav_rtc::rtp
