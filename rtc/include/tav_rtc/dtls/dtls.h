#pragma once
// DTLS 1.2 for one peer connection, driven without I/O: datagrams go in through handle_input, records to
// send come out of poll_transmit, and the retransmission timer is an Instant the caller honours.
//
// Each Dtls carries its own self-signed ECDSA P-256 certificate. The peer's certificate is accepted only
// when its digest equals the fingerprint the peer announced in its SDP; anything else fails the handshake.
// use_srtp is offered (AEAD_AES_128_GCM, AES128_CM_SHA1_80) and the SRTP master keys are exported once
// connected.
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

namespace tav_rtc {
using Instant = std::chrono::steady_clock::time_point;
}

namespace tav_rtc::dtls {

enum class Role { Client, Server };  // from the SDP setup attribute: "active" = Client, "passive" = Server

class Certificate;  // a self-signed certificate with its key (certificate.h beside the implementation)

// A certificate fingerprint as SDP writes it: "sha-256 AB:CD:...".
struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-224", "sha-256", "sha-384" or "sha-512"
  std::vector<uint8_t> digest;

  // Reads the value of an a=fingerprint attribute; the hash name is case-insensitive, so is the hex.
  static tav_base::Result<Fingerprint> parse(std::string_view sdp_value);
  // "sha-256 AB:CD:..." with upper-case hex.
  std::string to_sdp() const;
  bool operator==(const Fingerprint&) const = default;
};

enum class SrtpProfile : uint16_t { Aes128CmSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };

// SRTP master keys of both directions: "local" protects what this side sends.
struct SrtpKeys {
  SrtpProfile profile{};
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

// Events, in the order they happened.
struct Connected {
  std::optional<SrtpKeys> srtp;  // empty when the peer did not negotiate use_srtp
};
struct Data {  // one record of application data (an SCTP packet)
  std::vector<uint8_t> bytes;
};
struct Closed {};  // the peer sent close_notify
struct Failed {    // handshake or fingerprint failure, fatal alert, retransmissions exhausted
  std::string reason;
};
using Event = std::variant<Connected, Data, Closed, Failed>;

enum class State { New, Handshaking, Connected, Closed, Failed };

class Dtls {
 public:
  // A fresh certificate and key, or the given ones (another connection's: see certificate()); nothing
  // is sent until start().
  static tav_base::Result<Dtls> create(std::shared_ptr<const Certificate> certificate = nullptr);
  Dtls(Dtls&&) noexcept;
  Dtls& operator=(Dtls&&) noexcept;
  ~Dtls();

  const Fingerprint& local_fingerprint() const;
  // The certificate this side presents, for another connection to present as well: making one is
  // the larger part of making a connection.
  std::shared_ptr<const Certificate> certificate() const;
  // The fingerprint given to start(); once Connected, the peer's certificate matched it.
  const std::optional<Fingerprint>& remote_fingerprint() const;

  // Begins the handshake. A client emits its first flight at once; a server waits for it. Datagrams that
  // arrived before start() (a few) are kept and handled here.
  tav_base::Result<void> start(Role role, Fingerprint remote, Instant now);

  // One received DTLS datagram (first byte 20 to 63). Garbage is dropped; a fatal alert gives Failed.
  void handle_input(Instant now, std::span<const uint8_t> datagram);
  // Retransmits the last flight when its timer, as given by poll_timeout, has run out.
  void handle_timeout(Instant now);

  // Sends one record of application data; only once Connected.
  tav_base::Result<void> write(std::span<const uint8_t> bytes);
  // Sends close_notify; later writes fail.
  void close();

  std::optional<std::vector<uint8_t>> poll_transmit();  // one datagram per call
  // Hands back a buffer the caller is done with (a datagram sent, the bytes of a Data event
  // consumed): later datagrams and events reuse its storage. The caller keeps no reference to it.
  void recycle(std::vector<uint8_t>&& spent);
  std::optional<Event> poll_event();
  std::optional<Instant> poll_timeout() const;  // empty while no flight waits for an answer

  State state() const;
  Role role() const;

 private:
  struct Impl;
  explicit Dtls(std::unique_ptr<Impl>);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc::dtls
