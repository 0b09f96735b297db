#pragma once
// The media of one connection once DTLS stands: SRTP, the RTP writers (H.264 and Opus), the
// receivers (video units through a reorder buffer, audio packets as they come), and RTCP (sender and
// receiver reports, NACK with retransmission from a bounded history, PLI/FIR, XR round-trip time),
// with statistics every interval and a simple egress estimate. No I/O: protected datagrams go in
// and come out, time comes from the Instants given.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tav_base/result.h"
#include "tav_rtc/rtp/srtp.h"
#include "tav_rtc/types.h"

namespace tav_rtc::rtp {

struct Track {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  bool send = false;
  bool receive = false;
  uint32_t local_ssrc = 0;             // used when sending
  std::vector<uint8_t> payload_types;  // negotiated, in order of preference
  std::vector<uint32_t> remote_ssrcs;  // announced by the peer (a=ssrc), may be empty
  bool nack = false;                   // the peer takes generic NACK for our stream and sends it
};

struct SessionConfig {
  std::vector<Track> tracks;
  uint8_t mid_extension = 0;  // header extension id of the MID (0: not negotiated)
  std::string cname;
  std::chrono::milliseconds stats_interval{1000};
  size_t video_reorder_depth = 0;            // later packets to see before a missing one is asked for again
  std::optional<uint64_t> egress_start_bps;  // egress estimate on, with this start value
  size_t max_payload = 1200;                 // RTP payload bytes per packet
  size_t history_packets = 1024;             // per sent stream, for retransmission
};

// One received unit: a whole H.264 access unit, or one audio packet.
struct Received {
  std::string mid;
  uint8_t payload_type = 0;
  uint64_t rtp_time = 0;  // extended across wrap-around
  bool contiguous = true;
  bool keyframe = false;
  Instant arrival{};
  std::vector<uint8_t> data;
};

struct ReceiveStats {
  std::string mid;
  std::optional<double> rtt_ms;
  std::optional<float> loss;  // of the packets expected in the last interval, those that did not
                              // arrive before being asked for again (repairs do not hide loss)
  uint64_t nacks = 0;         // NACK packets sent
  uint64_t plis = 0;          // PLI and FIR packets sent
};

struct EgressEstimate {
  uint64_t bps = 0;
};

struct KeyframeWanted {
  std::string mid;
  KeyframeKind kind = KeyframeKind::Pli;
};

using SessionEvent = std::variant<Received, ReceiveStats, EgressEstimate, KeyframeWanted>;

class Session {
 public:
  static tav_base::Result<Session> create(SessionConfig config, const SrtpKeys& keys, Instant now);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Protected datagrams from the peer. Anything malformed, unauthenticated or unknown is dropped.
  void handle_rtp(Instant now, std::span<const uint8_t> datagram);
  void handle_rtcp(Instant now, std::span<const uint8_t> datagram);
  void handle_timeout(Instant now);

  // One H.264 access unit (Annex B) or one audio packet, at `media_time` on the codec's clock.
  tav_base::Result<void> write(Instant now, const std::string& mid, uint8_t payload_type, uint32_t media_time,
                               std::span<const uint8_t> data);
  // Asks the sender of a received video stream for a keyframe.
  tav_base::Result<void> request_keyframe(Instant now, const std::string& mid, KeyframeKind kind);
  // Packets received on a mid so far, whether or not they made whole units; zero for an unknown mid.
  MediaCount received(const std::string& mid) const;

  std::optional<std::vector<uint8_t>> poll_transmit();  // protected, ready for the wire
  std::optional<SessionEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl>);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc::rtp
