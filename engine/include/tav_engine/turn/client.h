#pragma once
// A relay allocation on a TURN server (RFC 5766: UDP, IPv4, long-term credentials) for one session.
//
// The client shares the session's UDP socket. `allocate` is a blocking exchange made before anything
// else reads the socket; afterwards the client is a passive state machine driven by the session loop,
// which owns the socket and the clock: it sends what `poll`, `wrap` and `deallocate` return to
// `server()`, and hands every datagram from `server()` to `handle`.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/turn/message.h"

namespace tav_engine::turn {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr uint32_t LIFETIME_S = 600;                // asked for in every Allocate and Refresh
inline constexpr std::chrono::seconds REFRESH_EVERY{300};  // unless the server grants less
inline constexpr std::chrono::seconds PERMISSION_RENEW_AFTER{240};

// Sends an encoded request to `server` on `socket` up to three times, one second apart, and returns
// the first answer from exactly that address with the request's transaction ID (success or error
// class alike). Everything else read meanwhile is dropped. Blocks; leaves a 1 s read time-out set.
Result<Message> request(int socket, const Addr& server, std::span<const uint8_t> bytes,
                        const std::function<bool()>& cancelled = {});

// A payload relayed from a peer (a Data indication).
struct Relayed {
  Addr peer;
  Bytes payload;
};

class TurnClient {
 public:
  // Allocates a relayed address: an unauthenticated Allocate, which must be refused with 401, then the
  // authenticated one (repeated once after a stale-nonce 438). Blocks for at most about nine seconds,
  // or until `cancelled` (asked at least every 100 ms) says so: then it fails with CANCELLED.
  static Result<TurnClient> allocate(int socket, const Addr& server, std::string_view user,
                                     std::string_view password, const std::function<bool()>& cancelled = {});
  static constexpr const char* CANCELLED = "TURN: выделение прервано";

  // A Refresh datagram when one is due, else nothing.
  std::optional<Bytes> poll(Instant now);
  // The datagrams that carry `payload` to `peer` through the relay, in sending order: a CreatePermission
  // when the peer's address has none or it is 240 s old, then the Send indication. Empty for an IPv6
  // peer (the relay is IPv4 only) or a payload too large for one message: the payload is dropped.
  std::vector<Bytes> wrap(const Addr& peer, std::span<const uint8_t> payload, Instant now);
  // One datagram from the server: the peer and payload of a Data indication, else nothing. A stale
  // nonce (438) takes the new nonce and makes the next `poll` refresh at once and the next `wrap` to
  // every peer renew its permission.
  std::optional<Relayed> handle(std::span<const uint8_t> datagram);
  // The release: a Refresh with LIFETIME 0, to be sent once at the end.
  Bytes deallocate() const;
  // A new request of type `typ` holding USERNAME, REALM and NONCE, in this order.
  Message authed(uint16_t typ) const;

  const Addr& server() const { return server_; }
  const Addr& relayed() const { return relayed_; }
  const Addr& mapped() const { return mapped_; }
  const std::string& user() const { return user_; }
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  Instant refresh_at() const { return refresh_at_; }

 private:
  TurnClient() = default;
  void granted(uint32_t lifetime_s, Instant since);

  std::string user_, realm_, nonce_;  // realm and nonce: the server's bytes, echoed unchanged
  std::array<uint8_t, 16> key_{};     // MD5(user:realm:password); the password itself is not kept
  Instant refresh_at_{};
  std::chrono::milliseconds period_ = REFRESH_EVERY;  // shorter when the server grants less than asked
  Addr server_, relayed_, mapped_;
  std::map<Addr, Instant> permissions_;            // by IP address (port 0): when a CreatePermission was sent
  std::optional<tav_rtc::stun::Tid> refresh_tid_;  // the latest Refresh, whose answer may shorten the period
  Instant refresh_sent_{};
};

}  // namespace tav_engine::turn
