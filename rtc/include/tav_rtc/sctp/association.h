#pragma once
// One SCTP association over DTLS (usrsctp in its thread-less AF_CONN mode), driven without I/O:
// packets from DTLS go in through handle_input, packets for DTLS come out of poll_transmit.
//
// usrsctp is process-wide. Every Association registers its own address with it; packets and
// notifications that usrsctp produces for an association, on whichever thread, land in that
// association's own locked queue. usrsctp's timers run from one process-wide clock that every
// handle_timeout advances by the elapsed time, so many associations share it without speeding it up.
// All Instants of one process must come from the same clock (steady_clock in the program), and that clock
// must move with real time: usrsctp itself reads the system time for some decisions (which chunks a
// retransmission time-out resends, heartbeats), so tests that skip time ahead must make the system time
// skip along.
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

namespace tav_rtc::sctp {

struct Config {
  uint16_t local_port = 5000, remote_port = 5000;  // from a=sctp-port
  uint16_t streams = 1024;                         // inbound and outbound streams asked for
  size_t max_message_size = 262144;                // larger incoming messages are discarded
  size_t send_buffer = 0;                          // bytes SCTP itself holds unsent; 0: the stack's default
};

// Events, in the order they happened.
struct Up {};  // the association stands
struct Message {
  uint16_t stream;
  uint32_t ppid;
  std::vector<uint8_t> data;  // the whole message
};
struct StreamReset {  // the peer reset its outgoing stream (our incoming one)
  uint16_t stream;
};
struct Down {  // the association was aborted, shut down or lost; it does not come back
  std::string reason;
};
using Event = std::variant<Up, Message, StreamReset, Down>;

struct SendInfo {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  bool ordered = true;
  // Partial reliability (RFC 3758) for channels the peer opened that way; both 0 = reliable.
  uint32_t max_retransmits = 0;
  uint32_t lifetime_ms = 0;
  bool partial = false;  // true: one of the two limits above applies
};

class Association {
 public:
  // Registers with usrsctp and starts the association at once (both sides connect, as WebRTC does).
  static tav_base::Result<Association> create(const Config& config, Instant now);
  Association(Association&&) noexcept;
  Association& operator=(Association&&) noexcept;
  ~Association();  // aborts the association and deregisters

  void handle_input(Instant now, std::span<const uint8_t> packet);
  void handle_timeout(Instant now);

  std::optional<std::vector<uint8_t>> poll_transmit();  // one SCTP packet per call
  // The same into a buffer the caller keeps from call to call: `packet` receives the next packet
  // (false: none waits, `packet` is left alone) and its former storage is reused for later ones.
  bool poll_transmit(std::vector<uint8_t>& packet);
  std::optional<Event> poll_event();
  std::optional<Instant> poll_timeout() const;

  // Hands bytes of one message to SCTP. end_of_message closes the message; until then further calls
  // continue it (same stream and PPID). Returns how many bytes SCTP took: fewer, or 0, when its send
  // buffer is full; try the rest again after input or a time-out.
  tav_base::Result<size_t> send(const SendInfo& info, std::span<const uint8_t> bytes, bool end_of_message);
  // Bytes handed to send() that the peer has not acknowledged yet (as usrsctp counts its send buffer).
  size_t unacknowledged() const;
  // Resets our outgoing stream (closing a data channel).
  tav_base::Result<void> reset_stream(uint16_t stream);
  // Graceful SHUTDOWN.
  void close();

  bool up() const;

 private:
  struct Impl;
  explicit Association(std::unique_ptr<Impl>);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc::sctp
