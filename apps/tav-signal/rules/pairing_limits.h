#pragma once
// How often one source address may be paired with hosts, or ask one for a proof of the code.
// Anyone who knows a host's ID can ask for it, and a pairing without a proof of the code holds the
// host until the operator's offer comes or the host stops waiting for it. Requests are counted per
// source address and host, and per source address over all hosts, in two ways:
//  - every pairing and every proof asked for, generously: real operators retry, reconnect and
//    mistype codes;
//  - pairings the host did not answer (its answer to the operator's offer) within their bound, or
//    that ended unanswered, strictly: a real operator's offer is answered within a second or two,
//    while a loop that takes the session and sends nothing (or nothing the host can take) gets a
//    pairing a minute per host. A pairing still within its bound counts as nothing yet, so that
//    many operators behind one address, each dialling its own host, are all paired.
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
  // A pairing was made, or a proof asked for.
  void paired(const std::string& source, const std::string& id, Clock::time_point now);
  // A pairing passed its bound, or ended, without the host's answer.
  void unanswered(const std::string& source, const std::string& id, Clock::time_point now);

 private:
  RateLimit host_all_, source_all_, host_unanswered_, source_unanswered_;
};

// The part of a client's address that is counted: an IPv4 address whole, an IPv6 address by its
// /64 network (what one subscriber line is given), an IPv4 address mapped into IPv6 as IPv4.
std::string source_key(const sockaddr* addr);

}  // namespace tav_signal
