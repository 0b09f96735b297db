#pragma once
// ICE agent (RFC 8445, full implementation, one component, UDP) with consent freshness (RFC 7675).
//
// Sans-I/O: the owner hands in received STUN messages and the instant, and polls for datagrams to
// send, state changes and the next wake-up. Candidates come from the program (local) and from the
// remote description; peer-reflexive remote candidates are learned from incoming checks.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_base/result.h"
#include "tav_rtc/stun/message.h"
#include "tav_rtc/types.h"

namespace tav_rtc::ice {

using tav_base::Result;
using Duration = std::chrono::steady_clock::duration;

struct Credentials {
  std::string ufrag, pwd;
  // Fresh random credentials: 8-character ufrag, 24-character password.
  static Credentials random();
};

enum class Role { Controlling, Controlled };

// Timing of checks, consent and state changes.
struct Timing {
  Duration pace = std::chrono::milliseconds(50);            // between two new checks (Ta)
  Duration rto = std::chrono::milliseconds(250);            // first retransmission of a check
  Duration max_rto = std::chrono::milliseconds(1600);       // retransmission back-off cap
  int max_sends = 8;                                        // transmissions of one check
  Duration nominate_wait = std::chrono::milliseconds(300);  // after the first valid pair
  Duration consent_interval = std::chrono::seconds(5);      // +-20% random
  Duration disconnected_after = std::chrono::seconds(10);   // nothing heard on the selected pair
  Duration consent_expiry = std::chrono::seconds(30);       // no consent response: failed
  Duration checking_limit = std::chrono::seconds(30);       // no selected pair: failed
};

// A route: the local base the selected pair sends from and the remote address.
struct Route {
  Addr local;
  Addr remote;
  bool operator==(const Route&) const = default;
};

class Agent {
 public:
  Agent(Role role, Credentials local, Timing timing = {});

  Role role() const { return role_; }
  void set_role(Role role);
  const Credentials& local_credentials() const { return local_creds_; }

  // A local candidate of the program; duplicates are ignored. Refuses unusable addresses.
  Result<void> add_local_candidate(Candidate candidate);
  // Local candidates with computed priority and foundation, as the SDP carries them.
  const std::vector<Candidate>& local_candidates() const { return locals_; }

  // The remote credentials and candidates; starts the checks. Called once.
  void set_remote(Instant now, Credentials remote, const std::vector<Candidate>& candidates);

  // Whether a received STUN datagram is for this agent: a request carrying our ufrag, or a response
  // to one of our transactions.
  bool accepts_stun(std::span<const uint8_t> bytes) const;
  // Whether a non-STUN datagram comes over one of our candidate pairs.
  bool knows_path(const Addr& source, const Addr& destination) const;
  void handle_stun(Instant now, const Addr& source, const Addr& destination, std::span<const uint8_t> bytes);
  // An authenticated non-STUN datagram arrived over this path (keeps the connection alive).
  void note_received(Instant now, const Addr& source, const Addr& destination);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<IceConnectionState> poll_state();
  std::optional<Instant> next_timeout() const;

  IceConnectionState state() const { return state_; }
  std::optional<Route> selected() const;

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    size_t local;   // index into bases_
    size_t remote;  // index into remotes_
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool peer_nominated = false;  // USE-CANDIDATE received (controlled side)
  };
  struct Txn {
    stun::Tid tid;
    size_t pair;
    bool nominate = false;
    bool consent = false;
    std::vector<uint8_t> bytes;
    Instant next_send;
    Duration rto;
    int sends = 0;
  };
  struct EarlyCheck {
    Addr source, destination;
    uint32_t priority;
    bool use_candidate;
  };

  uint64_t pair_priority(const Pair& p) const;
  uint32_t local_priority(size_t base) const;
  std::optional<size_t> base_for(const Addr& destination) const;
  std::optional<size_t> find_pair(size_t base, const Addr& remote) const;
  size_t ensure_pair(size_t base, size_t remote);
  size_t ensure_remote(const Addr& addr, uint32_t priority);
  void start_check(Instant now, size_t pair, bool nominate, bool consent);
  void on_request(Instant now, const Addr& source, const Addr& destination, const stun::Message& msg,
                  std::span<const uint8_t> bytes);
  void on_response(Instant now, const Addr& source, const Addr& destination, const stun::Message& msg,
                   std::span<const uint8_t> bytes);
  void handle_incoming_check(Instant now, size_t pair, bool use_candidate);
  void select(Instant now, size_t pair);
  void maybe_nominate(Instant now);
  void set_state(IceConnectionState s);
  void send_error(const Addr& from, const Addr& to, const stun::Tid& tid, int code, std::string_view reason);
  Duration consent_delay();

  Role role_;
  Credentials local_creds_;
  Timing timing_;
  uint64_t tie_breaker_;
  std::vector<Candidate> locals_;  // as given (priority and foundation filled in)
  std::vector<Addr> bases_;        // distinct bases of the local candidates
  std::optional<Credentials> remote_creds_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::vector<Txn> txns_;
  std::deque<size_t> triggered_;
  std::vector<EarlyCheck> early_;
  std::deque<Transmit> out_;
  std::deque<IceConnectionState> state_changes_;
  IceConnectionState state_ = IceConnectionState::New;
  std::optional<size_t> selected_;
  std::optional<size_t> nominating_;
  Instant checking_since_{};
  std::optional<Instant> first_valid_;
  Instant next_check_{};
  Instant next_consent_{};
  Instant last_heard_{};
  Instant last_consent_{};
  size_t learned_remotes_ = 0;
};

}  // namespace tav_rtc::ice
