#pragma once
// One WebRTC peer connection as a state machine without I/O of its own.
//
// The caller owns the socket, the relay client and the clock. It feeds the connection SDP text,
// received datagrams (with their source and the local address they arrived on) and the current
// instant, and polls it for datagrams to send, events and the instant of its next wake-up:
//
//   rtc.handle_input(now, datagram);
//   for (;;) {
//     auto out = rtc.poll_output();            // Transmit, Event ... and finally Timeout
//     if (holds Timeout) { sleep until it or the next input; rtc.handle_timeout(now); break; }
//   }
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tav_base/result.h"
#include "tav_rtc/addr.h"
#include "tav_rtc/sdp/sdp.h"
#include "tav_rtc/types.h"

namespace tav_rtc {

namespace dtls {
class Certificate;
}

using tav_base::Result;

// ---- configuration and negotiation ---------------------------------------------------------------

struct Config {
  std::chrono::milliseconds stats_interval{1000};  // media receive statistics period
  size_t video_reorder_depth = 0;                  // packets the video depacketizer waits for
  std::optional<uint64_t> bwe_start_bps;           // send-side estimation on, with this start value
  // Presented instead of a fresh certificate (another connection's: see Rtc::certificate).
  std::shared_ptr<const dtls::Certificate> certificate;
};

struct ChannelSpec {
  std::string label;
  std::string protocol;  // sub-protocol, usually empty
  bool ordered = true;   // channels are always reliable
};

struct OfferSpec {
  // Media sections in this order; the program offers receive-only video and audio.
  std::vector<MediaSpec> media;
  // Data channels opened in band (RFC 8832), in this order, once the connection stands.
  std::vector<ChannelSpec> channels;
};

// The operator's offer: receive-only video, receive-only audio, then "meta" and "clip".
OfferSpec default_offer_spec(bool with_audio = true);

// The pending local offer; accept_answer consumes it.
class PendingOffer {
 public:
  PendingOffer(PendingOffer&&) = default;
  PendingOffer& operator=(PendingOffer&&) = default;

 private:
  friend class Rtc;
  explicit PendingOffer(uint64_t id) : id_(id) {}
  uint64_t id_;
};

struct Offer {
  std::string sdp;
  PendingOffer pending;
};

struct Answer {
  std::string sdp;
};

// Local and remote DTLS certificate fingerprints, for the session binding.
struct Fingerprints {
  sdp::Fingerprint local;
  std::optional<sdp::Fingerprint> remote;  // known once a remote description was accepted
};

// ---- input and output ----------------------------------------------------------------------------

// One received datagram: where it came from and the local address it arrived on.
struct Datagram {
  Addr source;
  Addr destination;
  std::span<const uint8_t> bytes;
};

// The kind of a received datagram by its first byte (RFC 7983); nullopt for anything else.
std::optional<DatagramKind> classify(std::span<const uint8_t> bytes);

struct Timeout {
  Instant at;
};

// The connection stands: ICE selected a pair and the DTLS handshake completed.
struct Connected {};

struct IceState {
  IceConnectionState state;
};

struct ChannelOpen {
  ChannelId id;
  std::string label;
};

struct ChannelData {
  ChannelId id;
  bool binary;
  std::vector<uint8_t> data;
};

// The channel's buffered amount fell to or below its low threshold.
struct ChannelBufferedLow {
  ChannelId id;
};

struct ChannelClose {
  ChannelId id;
};

// Media events: the media layer fills them.
struct MediaAdded {
  Mid mid;
  MediaKind kind;
  Direction direction;
};

struct MediaData {
  Mid mid;
  uint8_t payload_type = 0;
  uint64_t rtp_time = 0;   // extended RTP time stamp of the frame
  bool contiguous = true;  // follows the previous frame without a gap
  bool keyframe = false;
  Instant network_time{};
  std::vector<uint8_t> data;
};

struct MediaIngressStats {
  Mid mid;
  std::optional<double> rtt_ms;
  std::optional<float> loss;  // fraction 0..1
  uint64_t nacks = 0;
  uint64_t plis = 0;
};

struct EgressBitrate {
  uint64_t bps = 0;
};

struct KeyframeRequest {
  Mid mid;
  KeyframeKind kind;
};

using Event = std::variant<Connected, IceState, ChannelOpen, ChannelData, ChannelBufferedLow, ChannelClose,
                           MediaAdded, MediaData, MediaIngressStats, EgressBitrate, KeyframeRequest>;

using Output = std::variant<Timeout, Transmit, Event>;

// ---- the connection ------------------------------------------------------------------------------

class Rtc {
 public:
  // Makes the connection with fresh ICE credentials and a fresh certificate (unless the config
  // brings one).
  static Result<Rtc> create(const Config& config, Instant now);
  Rtc(Rtc&&) noexcept;
  Rtc& operator=(Rtc&&) noexcept;
  ~Rtc();

  // Local candidates travel in the SDP: add them before creating the offer or the answer.
  Result<void> add_local_candidate(const Candidate& candidate);

  // The offerer controls ICE; the answerer is controlled.
  Result<Offer> create_offer(const OfferSpec& wanted);
  Result<Answer> accept_offer(const sdp::Description& offer);
  Result<Answer> accept_offer(std::string_view sdp_text);
  Result<void> accept_answer(PendingOffer pending, const sdp::Description& answer);
  Result<void> accept_answer(PendingOffer pending, std::string_view sdp_text);

  // Whether a received datagram belongs to this connection.
  bool accepts(const Datagram& datagram) const;
  Result<void> handle_input(Instant now, const Datagram& datagram);
  Result<void> handle_timeout(Instant now);
  // Repeat until it yields a Timeout.
  Result<Output> poll_output();
  // Optionally hands back the bytes of a Transmit once they were sent (copied out): later
  // datagrams reuse their storage instead of allocating.
  void recycle(std::vector<uint8_t>&& sent);

  // Writes one message; refused while the channel is not open or its buffer is full.
  Result<void> channel_write(ChannelId id, std::span<const uint8_t> data, bool binary);
  // Bytes written but not yet handed to the network; 0 for an unknown channel.
  size_t channel_buffered_amount(ChannelId id) const;
  // Whether the channel exists and is open.
  bool channel_open(ChannelId id) const;

  // Writes one H.264 access unit (Annex B) on a video mid, or one Opus packet on an audio mid, at
  // `media_time` on the codec's clock (90,000 Hz or 48,000 Hz). Refused before the connection stands,
  // on a mid that does not send, and for a payload type not negotiated there.
  Result<void> write_media(const Mid& mid, uint8_t payload_type, Instant now, uint32_t media_time,
                           std::span<const uint8_t> data);
  // The first negotiated payload type of a codec ("H264", "opus", case-insensitive) on a mid; for
  // H.264 the first with packetization mode 1 wins.
  std::optional<uint8_t> payload_type(const Mid& mid, std::string_view codec) const;
  // Asks the peer for a keyframe of the video it sends on `mid`.
  Result<void> request_keyframe(const Mid& mid, KeyframeKind kind);
  // Packets received on `mid` so far, also those that never made a whole unit.
  MediaCount media_received(const Mid& mid) const;

  Fingerprints fingerprints() const;
  // The certificate this side presents, for another connection's Config.
  std::shared_ptr<const dtls::Certificate> certificate() const;
  IceConnectionState ice_state() const;

  struct Impl;

 private:
  explicit Rtc(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc
