#pragma once
// WebRTC data channels (RFC 8831, 8832) over one SCTP association, driven without I/O.
//
// Create it once DTLS is connected (the DTLS role decides stream ids: the client takes even ones,
// the server odd ones). SCTP packets from DTLS go in through handle_input; packets to encrypt and send
// over DTLS come out of poll_transmit. Channels are ordered and reliable unless the peer opened one
// otherwise. Messages are queued per channel; the buffered amount counts bytes written and not yet
// acknowledged by the peer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tav_base/result.h"

namespace tav_rtc {
using Instant = std::chrono::steady_clock::time_point;
}

namespace tav_rtc::channel {

using ChannelId = uint16_t;  // the SCTP stream id

struct Config {
  bool dtls_client = true;
  uint16_t local_port = 5000, remote_port = 5000;  // a=sctp-port of each side
  size_t local_max_message_size = 262144;  // what our SDP announces; larger incoming messages are dropped
  size_t remote_max_message_size = 65536;  // the peer's a=max-message-size (absent: 65536; 0: no limit)
  size_t max_buffered = 16 * 1024 * 1024;  // writes beyond this buffered amount are refused
};

struct ChannelSpec {
  std::string label;
  std::string protocol;
  bool ordered = true;
};

// Events, in the order they happened.
struct Open {  // a channel opened by either side can be written now
  ChannelId id;
  std::string label;
  std::string protocol;
};
struct Message {
  ChannelId id;
  bool binary;
  std::vector<uint8_t> data;
};
struct BufferedLow {  // the buffered amount fell to or below the channel's low threshold
  ChannelId id;
};
struct Closed {
  ChannelId id;
};
struct Failed {  // the SCTP association ended; every channel is gone
  std::string reason;
};
using Event = std::variant<Open, Message, BufferedLow, Closed, Failed>;

class Channels {
 public:
  // Starts the SCTP association at once.
  static tav_base::Result<Channels> create(const Config& config, Instant now);
  Channels(Channels&&) noexcept;
  Channels& operator=(Channels&&) noexcept;
  ~Channels();

  // Opens a channel in band (DATA_CHANNEL_OPEN). Open is reported once the association stands and
  // the request went out; until then writes are refused.
  tav_base::Result<ChannelId> open(const ChannelSpec& wanted);
  // Queues one message. An error means it was not taken: channel not open, message over the peer's
  // maximum size, or buffered amount over Config::max_buffered.
  tav_base::Result<void> write(ChannelId id, std::span<const uint8_t> bytes, bool binary);
  size_t buffered_amount(ChannelId id) const;                   // 0 for unknown channels
  void set_buffered_low_threshold(ChannelId id, size_t bytes);  // default 0
  // Closes a channel (stream reset); Closed follows when the peer has reset its side too.
  void close(ChannelId id);
  std::optional<std::string> label(ChannelId id) const;

  void handle_input(Instant now, std::span<const uint8_t> sctp_packet);
  void handle_timeout(Instant now);

  std::optional<std::vector<uint8_t>> poll_transmit();  // one SCTP packet per call, for DTLS
  // The same into a buffer the caller keeps from call to call (its storage is reused); false when
  // no packet waits.
  bool poll_transmit(std::vector<uint8_t>& packet);
  std::optional<Event> poll_event();
  std::optional<Instant> poll_timeout() const;

 private:
  struct Impl;
  explicit Channels(std::unique_ptr<Impl>);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc::channel
