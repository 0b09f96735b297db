#pragma once
// Session descriptions: the subset of SDP (RFC 8866) that WebRTC offers and answers use (JSEP:
// BUNDLE, rtcp-mux, ICE credentials and candidates, DTLS fingerprint and setup role, SCTP port),
// parsed strictly and written in the form browsers accept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav_base/result.h"
#include "tav_rtc/types.h"

namespace tav_rtc::sdp {

using tav_base::Result;

struct Fingerprint {
  std::string algorithm;        // lower case: "sha-256"
  std::vector<uint8_t> digest;  // the hash bytes
  // "sha-256 AB:CD:..."
  std::string to_string() const;
  static Result<Fingerprint> parse(std::string_view text);
  bool operator==(const Fingerprint&) const = default;
};

enum class Setup { ActPass, Active, Passive };

struct Codec {
  uint8_t pt = 0;
  std::string name;  // as written: "H264", "opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;              // 0: not written (video)
  std::string fmtp;                   // parameters text after the payload type, may be empty
  std::vector<std::string> feedback;  // rtcp-fb values: "nack", "nack pli", "ccm fir"
  // The value of one fmtp parameter ("packetization-mode"), if present.
  std::optional<std::string> param(std::string_view key) const;
};

struct Extmap {
  uint16_t id = 0;
  std::string uri;
};

enum class SectionKind { Audio, Video, Application, Other };

struct Section {
  SectionKind kind = SectionKind::Other;
  std::string media;  // the m= media name as written ("video", "application", ...)
  uint16_t port = 9;  // 0 marks a rejected section
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  // Transport attributes written at media level (the parser also copies session-level values here
  // when the section has none of its own).
  std::string ice_ufrag, ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<Candidate> candidates;  // usable UDP candidates of component 1
  bool end_of_candidates = false;
  std::vector<Codec> codecs;  // rtpmap/fmtp/rtcp-fb of audio and video sections
  std::vector<Extmap> extmaps;
  std::string msid;             // "stream track", written when not empty
  std::vector<uint32_t> ssrcs;  // our sending SSRCs, written with a cname
  std::string cname;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;

  bool rejected() const { return port == 0; }
  const Codec* codec(uint8_t pt) const;
};

struct Description {
  uint64_t session_id = 0;
  uint64_t session_version = 2;
  std::vector<std::string> bundle;  // mids of the BUNDLE group, tag first
  bool ice_lite = false;
  std::vector<Section> sections;

  const Section* section(std::string_view mid) const;
};

// Parses an offer or answer. Refuses malformed or oversized text with a message naming the line.
Result<Description> parse(std::string_view text);
// Writes the description with CRLF line ends.
std::string write(const Description& description);

// The codecs this stack offers and accepts for a media kind, in order of preference.
std::vector<Codec> default_codecs(MediaKind kind);
// Whether an offered codec matches one of ours (name, clock, channels, H.264 packetization mode and
// profile).
bool codec_matches(const Codec& ours, const Codec& theirs);

// "candidate:..." attribute value of a local candidate.
std::string candidate_attribute(const Candidate& candidate, uint32_t component = 1);
// Parses the value after "a=". nullopt for valid lines we cannot use (TCP, other component,
// unresolved host names such as mDNS ".local" ones); an error for malformed text.
Result<std::optional<Candidate>> parse_candidate(std::string_view value);

// RFC 8445 candidate priority with local preference 65535 and component 1.
uint32_t candidate_priority(CandidateKind kind, uint16_t local_preference = 65535);

}  // namespace tav_rtc::sdp
