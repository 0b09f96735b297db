#pragma once
// How often one source address may be paired with hosts. Anyone who knows a host's ID can ask for
// it, and every pairing holds the host until the operator's offer comes or the host stops waiting
// for it: an asker in a loop would keep the host from everyone else. Pairings are counted per
// source address and host, and per source address over all hosts, in two ways:
//  - every pairing, generously: real operators retry, reconnect and mistype codes;
//  - pairings the host has not answered (its answer to the operator's offer), strictly: a real
//    operator's offer is answered within a second or two, while a loop that takes the session
//    and sends nothing (or nothing the host can take) gets a pairing a minute per host.
// Refused askers hold nothing: the host stays free for the next one.
#include <sys/socket.h>

#include <optional>
#include <string>

#include "rate_limit.h"

namespace tav_signal {

class PairingLimits {
 public:
  using Clock = RateLimit::Clock;

  PairingLimits();

  // Why `source` may not be paired with host `id` now (the text of the "error" message), or
  // nothing when it may.
  std::optional<std::string> refusal(const std::string& source, const std::string& id,
                                     Clock::time_point now) const;
  // A pairing was made: it counts, and counts as unanswered until `answered`.
  void paired(const std::string& source, const std::string& id, Clock::time_point now);
  // The host answered the operator's offer in that pairing.
  void answered(const std::string& source, const std::string& id, Clock::time_point now);

 private:
  RateLimit host_all_, source_all_, host_unanswered_, source_unanswered_;
};

// The part of a client's address that is counted: an IPv4 address whole, an IPv6 address by its
// /64 network (what one subscriber line is given), an IPv4 address mapped into IPv6 as IPv4.
std::string source_key(const sockaddr* addr);

}  // namespace tav_signal
