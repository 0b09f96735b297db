#pragma once
// A coturn TURN server on 127.0.0.1 for one test: a free UDP port, long-term credentials, loopback peers
// allowed, a throw-away folder for its log, database and pid file. Stopped by the destructor.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace tav_test {

struct CoturnOptions {
  std::string user = "tav";
  std::string password = "relay-secret";
  int stale_nonce_s = 0;   // > 0: nonces go stale after this many seconds
  int max_lifetime_s = 0;  // > 0: the longest allocation lifetime granted
  // Non-empty: time-limited credentials derived from this shared secret (as the signalling server
  // hands them out) instead of the fixed user.
  std::string auth_secret;
  // The IPv4 address it listens and relays on; another than loopback only inside a network
  // namespace of the test's own.
  std::string ip = "127.0.0.1";
};

class Coturn {
 public:
  // Starts the server and waits until it answers on its port; nothing when it does not come up.
  static std::optional<Coturn> start(const CoturnOptions& options = {});

  uint16_t port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& realm() const { return realm_; }
  // "turn:IP:PORT?transport=udp", as a signalling server would hand it out.
  std::string url() const;
  // The server's log so far (for failure messages). It is verbose: it names each session's
  // allocation, refreshes, closing and the bytes it relayed.
  std::string log() const;
  // Waits until the log matches `pattern`; the log then, or nothing when `within` passed first.
  std::optional<std::string> wait_log(const std::string& pattern, std::chrono::milliseconds within) const;
  // What the server says it relayed between clients and their peers, summed over the sessions it has
  // closed so far ("peer usage" lines): bytes received from peers and sent to them.
  struct PeerUsage {
    uint64_t from_peers = 0, to_peers = 0;
  };
  PeerUsage peer_usage() const;

 private:
  CoturnOptions options_;
  std::unique_ptr<TempDir> dir_;
  Process proc_;
  uint16_t port_ = 0;
  std::string realm_;
};

}  // namespace tav_test
