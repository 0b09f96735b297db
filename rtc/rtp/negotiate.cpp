/*
 * Derives the RTP side of a media section from local and remote SDP. describe_local fills in the
 * local mid extension, SSRC, cname and msid. negotiated_track compares directions and codecs to
 * decide what a track sends, receives and may use. negotiated_mid_extension finds the mid
 * extension id both sides agree on, and first_payload_type picks a payload type by codec name.
 */
#include "tav_rtc/rtp/negotiate.h"

#include <strings.h>
#include <algorithm>

namespace tav_rtc::rtp {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  // Compares case-insensitively; strings of different length are never equal.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_feedback(const sdp::Codec* c, std::string_view fb) {
  return c && std::find(c->feedback.begin(), c->feedback.end(), fb) != c->feedback.end();
}

}  // namespace

bool sends(Direction d) {
  return d == Direction::SendRecv || d == Direction::SendOnly;
}
bool receives(Direction d) {
  return d == Direction::SendRecv || d == Direction::RecvOnly;
}

void describe_local(sdp::Section& local, const sdp::Section* offer, uint32_t ssrc, const std::string& cname,
                    const std::string& stream) {
  local.extmaps.clear();
  if (offer) {
    // When answering, only the offer's mid extensions with ids 1 to 14 are echoed. When offering,
    // our own id is announced.
    for (auto& e : offer->extmaps)
      if (e.uri == kMidExtensionUri && e.id >= 1 && e.id <= 14) local.extmaps.push_back(e);
  } else {
    local.extmaps.push_back({kOfferedMidExtension, std::string(kMidExtensionUri)});
  }
  local.ssrcs.clear();
  local.msid.clear();
  local.cname.clear();
  // A section that does not send has no SSRC, cname or msid.
  if (!sends(local.direction)) return;
  local.ssrcs = {ssrc};
  local.cname = cname;
  // Example: stream "abc" on video mid "0" gives msid "abc video-0".
  local.msid = stream + " " + (local.kind == sdp::SectionKind::Video ? "video-" : "audio-") + local.mid;
}

Track negotiated_track(const sdp::Section& local, const sdp::Section& remote) {
  Track t;
  t.mid = local.mid;
  t.kind = local.kind == sdp::SectionKind::Video ? MediaKind::Video : MediaKind::Audio;
  // We send only if we may send and the peer may receive, and receive likewise the other way
  // round.
  t.send = sends(local.direction) && receives(remote.direction);
  t.receive = receives(local.direction) && sends(remote.direction);
  if (!local.ssrcs.empty()) t.local_ssrc = local.ssrcs.front();
  t.remote_ssrcs = remote.ssrcs;
  // Payload types keep the local order. The peer must list the same number under the same codec
  // name, ignoring case.
  for (auto& c : local.codecs) {
    const sdp::Codec* theirs = remote.codec(c.pt);
    if (!theirs || !iequal(theirs->name, c.name)) continue;
    t.payload_types.push_back(c.pt);
    // NACK is enabled for video only, when both sides list nack on some shared codec.
    if (t.kind == MediaKind::Video && has_feedback(&c, "nack") && has_feedback(theirs, "nack")) t.nack = true;
  }
  return t;
}

uint8_t negotiated_mid_extension(const sdp::Section& local, const sdp::Section& remote) {
  // Both sides must map the mid extension URI to the same id within 1 to 14; otherwise the result
  // is 0.
  for (auto& l : local.extmaps)
    for (auto& r : remote.extmaps)
      if (l.uri == kMidExtensionUri && r.uri == kMidExtensionUri && l.id == r.id && l.id >= 1 && l.id <= 14)
        return uint8_t(l.id);
  return 0;
}

std::optional<uint8_t> first_payload_type(const std::vector<sdp::Codec>& codecs, std::string_view codec) {
  std::optional<uint8_t> first;
  for (auto& c : codecs) {
    if (!iequal(c.name, codec)) continue;
    // For H264, a codec with packetization-mode 1 wins at once. Otherwise, and for other codecs,
    // the first entry with the name is used; a missing mode counts as "0".
    if (iequal(codec, "H264") && c.param("packetization-mode").value_or("0") == "1") return c.pt;
    if (!first) first = c.pt;
  }
  return first;
}

}  // namespace tav_rtc::rtp
