/*
 * Runs an ICE agent as a pure state machine with no sockets or clock of its own. The caller passes
 * received STUN bytes to handle_stun and calls handle_timeout at the time next_timeout gives, then
 * drains outgoing datagrams with poll_transmit and state changes with poll_state. Local candidates
 * add bases; set_remote stores the peer's credentials and candidates, pairs every base with every
 * remote of the same IP family, and starts Checking. Checks are binding transactions kept in txns_
 * and retransmitted with a growing RTO. A success marks its pair Succeeded, the controlling side
 * nominates the best such pair, and consent checks then keep the selected pair alive.
 */
#include "tav_rtc/ice/agent.h"

#include <algorithm>

#include "tav_base/random.h"
#include "tav_rtc/sdp/sdp.h"

namespace tav_rtc {

// Any value outside the listed enumerators falls through to the trailing return and is named
// "New".
std::string_view ice_state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New:
      return "New";
    case IceConnectionState::Checking:
      return "Checking";
    case IceConnectionState::Connected:
      return "Connected";
    case IceConnectionState::Completed:
      return "Completed";
    case IceConnectionState::Disconnected:
      return "Disconnected";
    case IceConnectionState::Failed:
      return "Failed";
    case IceConnectionState::Closed:
      return "Closed";
  }
  return "New";
}

}  // namespace tav_rtc

namespace tav_rtc::ice {
namespace {

// Caps that bound each list: local candidates, remote candidates, peer-reflexive remotes learned
// from checks, open transactions, and checks queued before set_remote.
constexpr size_t kMaxLocals = 16;
constexpr size_t kMaxRemotes = 64;
constexpr size_t kMaxLearned = 16;
constexpr size_t kMaxTxns = 64;
constexpr size_t kMaxEarly = 16;

// Each random byte keeps only its low six bits, which index the 64-character alphabet, so every
// character carries 6 random bits; a byte of 65 gives 65 & 63 = 1, which is 'B'.
std::string random_text(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> raw(n);
  tav_base::random_fill(raw);
  std::string s;
  for (auto b : raw) s += kAlphabet[b & 63];
  return s;
}

// Fills all 8 bytes of the integer with random bytes; the result becomes the role tie-breaker.
uint64_t random_u64() {
  uint64_t v = 0;
  tav_base::random_fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

// An address is unusable when its port is 0 or its IP bytes are all zero. Only the first 4 bytes
// are checked for IPv4 and all 16 for IPv6.
bool unusable(const Addr& a) {
  if (a.port == 0) return true;
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4), [](uint8_t b) { return b == 0; });
}

}  // namespace

// An 8-character ufrag and a 24-character password, carrying 48 and 144 random bits.
Credentials Credentials::random() {
  return {random_text(8), random_text(24)};
}

// The tie-breaker is drawn once per agent and sent with every check in the ICE-CONTROLLING or
// ICE-CONTROLLED attribute.
Agent::Agent(Role role, Credentials local, Timing timing)
    : role_(role), local_creds_(std::move(local)), timing_(timing), tie_breaker_(random_u64()) {}

void Agent::set_role(Role role) {
  role_ = role;
}

Result<void> Agent::add_local_candidate(Candidate c) {
  if (c.kind == CandidateKind::PeerReflexive)
    return tav_base::fail("ice: a local candidate cannot be peer-reflexive");
  // Every kind other than server-reflexive uses its own address as its base. A server-reflexive
  // candidate keeps the base the caller gave, which must also be usable.
  if (c.kind != CandidateKind::ServerReflexive) c.base = c.addr;
  if (unusable(c.addr) || unusable(c.base))
    return tav_base::fail("ice: unusable candidate address " + c.addr.to_string());
  // An exact duplicate returns success without taking a slot or shifting any priority.
  for (auto& l : locals_)
    if (l.kind == c.kind && l.addr == c.addr && l.base == c.base) return {};
  if (locals_.size() >= kMaxLocals) return tav_base::fail("ice: too many local candidates");
  // When the base is new, b is end() and base_index equals size(), which is the slot the push_back
  // below fills.
  auto b = std::find(bases_.begin(), bases_.end(), c.base);
  size_t base_index = static_cast<size_t>(b - bases_.begin());
  if (b == bases_.end()) bases_.push_back(c.base);
  // Local preference falls with insertion order: the first candidate gets 65535, the second 65534,
  // so earlier candidates rank higher within a kind.
  uint16_t local_pref = static_cast<uint16_t>(65535 - locals_.size());
  c.priority = sdp::candidate_priority(c.kind, local_pref);
  // The foundation joins kind+1 with the base index; a kind whose value is 0 on base 2 gives "12".
  c.foundation = std::to_string(static_cast<int>(c.kind) + 1) + std::to_string(base_index);
  locals_.push_back(c);
  return {};
}

// Index i matches the preference this candidate got in add_local_candidate, because locals_ only
// grows. A base served only by server-reflexive candidates falls back to preference 1.
uint32_t Agent::local_priority(size_t base) const {
  // Priority sent in checks: that of a peer-reflexive candidate with the base's local preference.
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].base == bases_[base] && locals_[i].kind != CandidateKind::ServerReflexive)
      return sdp::candidate_priority(CandidateKind::PeerReflexive, static_cast<uint16_t>(65535 - i));
  return sdp::candidate_priority(CandidateKind::PeerReflexive, 1);
}

// G is the controlling side's priority and D the controlled side's: 2^32*min + 2*max + (G>D). With
// local 100 and remote 200 while controlling, this is (100<<32) + 400 + 0; while controlled it
// ends in +1, so a role change reorders every pair. The local side uses the first
// non-server-reflexive candidate on the base, or 0 if none.
uint64_t Agent::pair_priority(const Pair& p) const {
  uint64_t local = 0;
  for (auto& l : locals_)
    if (l.base == bases_[p.local] && l.kind != CandidateKind::ServerReflexive) {
      local = l.priority;
      break;
    }
  uint64_t remote = remotes_[p.remote].priority;
  uint64_t g = role_ == Role::Controlling ? local : remote;
  uint64_t d = role_ == Role::Controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The destination of an incoming packet tells which base received it.
std::optional<size_t> Agent::base_for(const Addr& destination) const {
  for (size_t i = 0; i < bases_.size(); ++i)
    if (bases_[i] == destination) return i;
  return std::nullopt;
}

// Matches the remote by address, not by index, so a peer-reflexive remote is found just like a
// signalled one.
std::optional<size_t> Agent::find_pair(size_t base, const Addr& remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == base && remotes_[pairs_[i].remote].addr == remote) return i;
  return std::nullopt;
}

// Pairs are only ever appended, so indices stay valid in txns_, triggered_, selected_ and
// nominating_.
size_t Agent::ensure_pair(size_t base, size_t remote) {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == base && pairs_[i].remote == remote) return i;
  pairs_.push_back(Pair{base, remote});
  return pairs_.size() - 1;
}

// Any existing remote with that address is reused, whatever its kind. Otherwise a peer-reflexive
// remote is learned with the PRIORITY from the check and counted in learned_remotes_; callers
// enforce kMaxLearned themselves.
size_t Agent::ensure_remote(const Addr& addr, uint32_t priority) {
  for (size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].addr == addr) return i;
  Candidate c;
  c.kind = CandidateKind::PeerReflexive;
  c.addr = c.base = addr;
  c.priority = priority;
  c.foundation = "prflx";
  remotes_.push_back(c);
  ++learned_remotes_;
  return remotes_.size() - 1;
}

void Agent::set_remote(Instant now, Credentials remote, const std::vector<Candidate>& candidates) {
  // Only the first description counts; later calls return at once.
  if (remote_creds_) return;
  remote_creds_ = std::move(remote);
  for (auto& c : candidates) {
    if (remotes_.size() >= kMaxRemotes) break;
    if (unusable(c.addr)) continue;
    bool dup =
        std::any_of(remotes_.begin(), remotes_.end(), [&](const Candidate& r) { return r.addr == c.addr; });
    if (dup) continue;
    remotes_.push_back(c);
    // A zero priority counts as missing and is computed from the kind alone.
    if (!remotes_.back().priority) remotes_.back().priority = sdp::candidate_priority(c.kind);
  }
  // Pairs are formed only with bases known now; add_local_candidate forms none, so a candidate
  // added later gets no pairs from it.
  for (size_t b = 0; b < bases_.size(); ++b)
    for (size_t r = 0; r < remotes_.size(); ++r)
      if (bases_[b].v6 == remotes_[r].addr.v6) ensure_pair(b, r);
  // The checking deadline starts here, and the first paced check is due at once.
  checking_since_ = now;
  next_check_ = now;
  set_state(IceConnectionState::Checking);
  // early_ is cleared after the move so it is certainly empty, since a moved-from vector need not
  // be.
  auto early = std::move(early_);
  early_.clear();
  for (auto& e : early) {
    auto base = base_for(e.destination);
    // Early checks to an unknown base, or past the learned-remote cap, are dropped.
    if (!base || learned_remotes_ >= kMaxLearned) continue;
    size_t r = ensure_remote(e.source, e.priority);
    handle_incoming_check(now, ensure_pair(*base, r), e.use_candidate);
  }
}

// Sorts incoming bytes without verifying them: a Binding request passes if USERNAME is our ufrag
// followed by ':', and a response passes if its transaction id is pending. With ufrag "ab", "ab:x"
// passes while "abc:x" and "ab" do not.
bool Agent::accepts_stun(std::span<const uint8_t> bytes) const {
  auto msg = stun::Message::decode(bytes);
  if (!msg || stun::method_of(msg->typ) != stun::method_of(stun::type::BINDING_REQUEST)) return false;
  auto cls = stun::class_of(msg->typ);
  if (cls == stun::Class::Request) {
    auto user = msg->text(stun::attr::USERNAME);
    return user && user->size() > local_creds_.ufrag.size() && user->starts_with(local_creds_.ufrag) &&
           (*user)[local_creds_.ufrag.size()] == ':';
  }
  if (cls == stun::Class::Success || cls == stun::Class::Error)
    return std::any_of(txns_.begin(), txns_.end(), [&](const Txn& t) { return t.tid == msg->tid; });
  return false;  // indications need no answer
}

// True for any existing pair on this path, whatever the pair's state.
bool Agent::knows_path(const Addr& source, const Addr& destination) const {
  auto base = base_for(destination);
  return base && find_pair(*base, source).has_value();
}

void Agent::handle_stun(Instant now, const Addr& source, const Addr& destination,
                        std::span<const uint8_t> bytes) {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return;
  auto msg = stun::Message::decode(bytes);
  // A missing or bad FINGERPRINT drops the message before anything else reads it.
  if (!msg || !stun::check_fingerprint(bytes)) return;
  if (stun::method_of(msg->typ) != stun::method_of(stun::type::BINDING_REQUEST)) return;
  auto cls = stun::class_of(msg->typ);
  if (cls == stun::Class::Request)
    on_request(now, source, destination, *msg, bytes);
  else if (cls == stun::Class::Success || cls == stun::Class::Error)
    on_response(now, source, destination, *msg, bytes);
}

// Errors are signed with our own password, the key the requester used.
void Agent::send_error(const Addr& from, const Addr& to, const stun::Tid& tid, int code,
                       std::string_view reason) {
  auto m = stun::Message::with_tid(stun::type::BINDING_ERROR, tid);
  m.add_error(code, reason);
  auto key = std::span(reinterpret_cast<const uint8_t*>(local_creds_.pwd.data()), local_creds_.pwd.size());
  out_.push_back(Transmit{from, to, m.encode(key)});
}

void Agent::on_request(Instant now, const Addr& source, const Addr& destination, const stun::Message& msg,
                       std::span<const uint8_t> bytes) {
  auto key = std::span(reinterpret_cast<const uint8_t*>(local_creds_.pwd.data()), local_creds_.pwd.size());
  auto user = msg.text(stun::attr::USERNAME);
  // USERNAME must be "ours:theirs", and integrity is keyed with our password.
  if (!user || !user->starts_with(local_creds_.ufrag + ":")) return;
  if (!stun::check_integrity(bytes, key)) return;
  // Before set_remote the peer's ufrag is unknown, so any suffix is accepted.
  if (remote_creds_ && user->substr(local_creds_.ufrag.size() + 1) != remote_creds_->ufrag) return;
  auto base = base_for(destination);
  if (!base) return;
  auto priority = msg.u32(stun::attr::PRIORITY);
  if (!priority) {
    send_error(destination, source, msg.tid, 400, "Bad Request");
    return;
  }
  // Role conflict (RFC 8445 7.3.1.1): the larger tie-breaker keeps controlling.
  if (auto theirs = msg.u64(stun::attr::ICE_CONTROLLING); theirs && role_ == Role::Controlling) {
    // Both sides claim controlling. If our tie-breaker is larger or equal, we keep the role and
    // answer 487; otherwise we yield and answer the check normally.
    if (tie_breaker_ >= *theirs) {
      send_error(destination, source, msg.tid, 487, "Role Conflict");
      return;
    }
    set_role(Role::Controlled);
  } else if (auto theirs2 = msg.u64(stun::attr::ICE_CONTROLLED); theirs2 && role_ == Role::Controlled) {
    if (tie_breaker_ >= *theirs2) {
      set_role(Role::Controlling);
    } else {
      send_error(destination, source, msg.tid, 487, "Role Conflict");
      return;
    }
  }
  // The success response reports the source we saw and goes out from the base that received the
  // request.
  auto resp = stun::Message::with_tid(stun::type::BINDING_SUCCESS, msg.tid);
  resp.add_xor_addr(stun::attr::XOR_MAPPED_ADDRESS, source);
  out_.push_back(Transmit{destination, source, resp.encode(key)});

  // USE-CANDIDATE counts only if we are controlled after any role switch above.
  bool use_candidate = msg.has(stun::attr::USE_CANDIDATE) && role_ == Role::Controlled;
  if (!remote_creds_) {
    // The peer checks before its description reached us: remember the check for later.
    if (early_.size() < kMaxEarly)
      early_.push_back(EarlyCheck{source, destination, *priority, use_candidate});
    return;
  }
  auto existing =
      std::find_if(remotes_.begin(), remotes_.end(), [&](const Candidate& c) { return c.addr == source; });
  // An unknown source past the learned cap is answered but gets no pair; a known address always
  // proceeds.
  if (existing == remotes_.end() && learned_remotes_ >= kMaxLearned) return;
  size_t r = ensure_remote(source, *priority);
  handle_incoming_check(now, ensure_pair(*base, r), use_candidate);
}

// Handles a triggered check. A Succeeded pair is nominated at once on USE-CANDIDATE. Otherwise the
// flag is kept in peer_nominated for on_response, and the pair is queued once in triggered_, even
// if it had Failed. An InProgress pair is left alone so its transaction carries on.
void Agent::handle_incoming_check(Instant now, size_t pair, bool use_candidate) {
  Pair& p = pairs_[pair];
  if (selected_ == pair) last_heard_ = now;
  if (p.state == PairState::Succeeded) {
    if (use_candidate) {
      p.nominated = true;
      select(now, pair);
    }
    return;
  }
  p.peer_nominated = p.peer_nominated || use_candidate;
  if (p.state != PairState::InProgress) {
    p.state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
  }
}

void Agent::on_response(Instant now, const Addr& source, const Addr& destination, const stun::Message& msg,
                        std::span<const uint8_t> bytes) {
  auto it = std::find_if(txns_.begin(), txns_.end(), [&](const Txn& t) { return t.tid == msg.tid; });
  // Responses are signed with the peer's password, so nothing can be verified before set_remote.
  if (it == txns_.end() || !remote_creds_) return;
  auto key =
      std::span(reinterpret_cast<const uint8_t*>(remote_creds_->pwd.data()), remote_creds_->pwd.size());
  if (!stun::check_integrity(bytes, key)) return;
  // The transaction is removed before the path check, so a response on the wrong path also stops
  // its retransmits.
  Txn txn = std::move(*it);
  txns_.erase(it);
  Pair& p = pairs_[txn.pair];
  // A pending nomination ends with any response, so maybe_nominate can retry.
  if (nominating_ == txn.pair && txn.nominate) nominating_.reset();
  // Responses must come back over the path the request took.
  if (source != remotes_[p.remote].addr || destination != bases_[p.local]) {
    // Consent checks never fail a pair; their loss shows up as consent expiry in handle_timeout.
    if (!txn.consent) p.state = PairState::Failed;
    return;
  }
  if (stun::class_of(msg.typ) == stun::Class::Error) {
    // A 487 on an ordinary check flips our role and queues the pair to be checked again.
    if (msg.error_code() == 487 && !txn.consent) {
      set_role(role_ == Role::Controlling ? Role::Controlled : Role::Controlling);
      p.state = PairState::Waiting;
      triggered_.push_back(txn.pair);
    } else if (!txn.consent) {
      p.state = PairState::Failed;
    }
    return;
  }
  p.state = PairState::Succeeded;
  // The first success starts the nominate_wait window used by maybe_nominate.
  if (!first_valid_) first_valid_ = now;
  if (selected_ == txn.pair) {
    last_heard_ = now;
    // Only consent transactions refresh consent, while any response on the selected pair counts as
    // hearing from the peer.
    if (txn.consent) last_consent_ = now;
    if (state_ == IceConnectionState::Disconnected) set_state(IceConnectionState::Connected);
  }
  // Nominates if we sent USE-CANDIDATE, or if as the controlled side we saw the peer's
  // USE-CANDIDATE earlier.
  if (txn.nominate || (role_ == Role::Controlled && p.peer_nominated)) {
    p.nominated = true;
    select(now, txn.pair);
  }
}

void Agent::select(Instant now, size_t pair) {
  if (selected_ == pair) return;
  // Selection only ever moves to a pair of strictly higher priority.
  if (selected_ && pair_priority(pairs_[pair]) <= pair_priority(pairs_[*selected_])) return;
  selected_ = pair;
  last_heard_ = last_consent_ = now;
  next_consent_ = now + consent_delay();
  set_state(IceConnectionState::Connected);
}

// With an interval of 5000 ticks, spread is 2000 and the delay is 4000 plus a random r taken from
// 0 .. spread+1.
Duration Agent::consent_delay() {
  // Uniformly in 0.8 .. 1.2 of the interval (RFC 7675 5.1).
  auto base = timing_.consent_interval;
  auto spread = base.count() * 4 / 10;
  auto r = static_cast<Duration::rep>(tav_base::random_range(0, static_cast<uint64_t>(spread) + 1));
  return Duration(base.count() * 8 / 10 + r);
}

void Agent::start_check(Instant now, size_t pair, bool nominate, bool consent) {
  // Silently sends nothing without remote credentials or when kMaxTxns are open; callers still
  // advance their own schedules.
  if (!remote_creds_ || txns_.size() >= kMaxTxns) return;
  Pair& p = pairs_[pair];
  auto m = stun::Message::create(stun::type::BINDING_REQUEST);
  m.add_text(stun::attr::USERNAME, remote_creds_->ufrag + ":" + local_creds_.ufrag);
  m.add_u32(stun::attr::PRIORITY, local_priority(p.local));
  if (role_ == Role::Controlling) {
    m.add_u64(stun::attr::ICE_CONTROLLING, tie_breaker_);
    if (nominate) m.add(stun::attr::USE_CANDIDATE, {});
  } else {
    m.add_u64(stun::attr::ICE_CONTROLLED, tie_breaker_);
  }
  auto key =
      std::span(reinterpret_cast<const uint8_t*>(remote_creds_->pwd.data()), remote_creds_->pwd.size());
  // The request is encoded once, and retransmits resend these same bytes with the same transaction
  // id.
  Txn t{.tid = m.tid, .pair = pair, .nominate = nominate, .consent = consent, .bytes = m.encode(key)};
  t.rto = timing_.rto;
  t.next_send = now + t.rto;
  t.sends = 1;
  out_.push_back(Transmit{bases_[p.local], remotes_[p.remote].addr, t.bytes});
  // Consent checks and checks on a Succeeded pair leave the pair state unchanged.
  if (!consent && p.state != PairState::Succeeded) p.state = PairState::InProgress;
  txns_.push_back(std::move(t));
}

// Only the controlling side nominates, once some pair has succeeded and none is selected or
// pending. It takes the best Succeeded pair, but waits until nominate_wait has passed since
// first_valid_ while a better pair is still Waiting or InProgress. select runs when the
// USE-CANDIDATE check succeeds.
void Agent::maybe_nominate(Instant now) {
  if (role_ != Role::Controlling || selected_ || nominating_ || !first_valid_) return;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded &&
        (!best || pair_priority(pairs_[i]) > pair_priority(pairs_[*best])))
      best = i;
  if (!best) {
    first_valid_.reset();  // every valid pair failed since: wait for the next one
    return;
  }
  bool better_pending = false;
  for (auto& p : pairs_)
    if ((p.state == PairState::Waiting || p.state == PairState::InProgress) &&
        pair_priority(p) > pair_priority(pairs_[*best]))
      better_pending = true;
  if (better_pending && now < *first_valid_ + timing_.nominate_wait) return;
  nominating_ = best;
  start_check(now, *best, true, false);
}

void Agent::handle_timeout(Instant now) {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed || !remote_creds_) return;
  // Erasing a transaction keeps i in place, so the element shifted into slot i is examined next.
  for (size_t i = 0; i < txns_.size();) {
    Txn& t = txns_[i];
    if (now < t.next_send) {
      ++i;
      continue;
    }
    if (t.sends >= timing_.max_sends) {
      Pair& p = pairs_[t.pair];
      // Only an ordinary check that is still InProgress fails its pair on give-up.
      if (!t.consent && p.state == PairState::InProgress) p.state = PairState::Failed;
      if (nominating_ == t.pair && t.nominate) nominating_.reset();
      txns_.erase(txns_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    out_.push_back(Transmit{bases_[pairs_[t.pair].local], remotes_[pairs_[t.pair].remote].addr, t.bytes});
    ++t.sends;
    // With rto 100 and max_rto 800, resends wait 200, 400, 800, then 800.
    t.rto = std::min(t.rto * 2, timing_.max_rto);
    t.next_send = now + t.rto;
    ++i;
  }
  // At most one new check per pace interval. Triggered pairs go first, skipping any no longer
  // Waiting; ordinary checks of the best Waiting pair run only until a pair is selected.
  if (now >= next_check_) {
    std::optional<size_t> next;
    while (!triggered_.empty() && !next) {
      size_t p = triggered_.front();
      triggered_.pop_front();
      if (pairs_[p].state == PairState::Waiting) next = p;
    }
    if (!next && !selected_) {
      for (size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting &&
            (!next || pair_priority(pairs_[i]) > pair_priority(pairs_[*next])))
          next = i;
    }
    if (next) {
      start_check(now, *next, false, false);
      // next_check_ moves only when a check starts, so a later call may start one at once.
      next_check_ = now + timing_.pace;
    }
  }
  maybe_nominate(now);
  if (selected_) {
    if (now >= next_consent_) {
      // The controlling side also sets USE-CANDIDATE on consent checks.
      start_check(now, *selected_, role_ == Role::Controlling, true);
      next_consent_ = now + consent_delay();
    }
    // Losing consent drops the selection and all transactions and fails the agent for good; mere
    // silence only marks it Disconnected.
    if (now - last_consent_ >= timing_.consent_expiry) {
      selected_.reset();
      txns_.clear();
      set_state(IceConnectionState::Failed);
    } else if (now - last_heard_ >= timing_.disconnected_after) {
      set_state(IceConnectionState::Disconnected);
    }
  } else if (now - checking_since_ >= timing_.checking_limit) {
    txns_.clear();
    set_state(IceConnectionState::Failed);
  }
}

// Reports non-STUN traffic; only packets on the selected pair's exact path count as hearing from
// the peer.
void Agent::note_received(Instant now, const Addr& source, const Addr& destination) {
  if (!selected_) return;
  const Pair& p = pairs_[*selected_];
  if (remotes_[p.remote].addr != source || bases_[p.local] != destination) return;
  last_heard_ = now;
  if (state_ == IceConnectionState::Disconnected) set_state(IceConnectionState::Connected);
}

std::optional<Transmit> Agent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceConnectionState> Agent::poll_state() {
  if (state_changes_.empty()) return std::nullopt;
  auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

// A repeated state is not queued, so poll_state never reports the same state twice in a row.
void Agent::set_state(IceConnectionState s) {
  if (s == state_) return;
  state_ = s;
  state_changes_.push_back(s);
}

// Gives the earliest of the deadlines handle_timeout acts on, and none before set_remote or after
// Failed or Closed. The waiting test matches handle_timeout's choice of pairs. The result may
// already be past when a check is due.
std::optional<Instant> Agent::next_timeout() const {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed || !remote_creds_)
    return std::nullopt;
  std::optional<Instant> at;
  auto take = [&](Instant t) {
    if (!at || t < *at) at = t;
  };
  for (auto& t : txns_) take(t.next_send);
  bool waiting = !triggered_.empty() ||
                 (!selected_ && std::any_of(pairs_.begin(), pairs_.end(),
                                            [](const Pair& p) { return p.state == PairState::Waiting; }));
  if (waiting) take(next_check_);
  if (role_ == Role::Controlling && !selected_ && !nominating_ && first_valid_)
    take(*first_valid_ + timing_.nominate_wait);
  if (selected_) {
    take(next_consent_);
    take(last_consent_ + timing_.consent_expiry);
    // Once Disconnected, that deadline is skipped so it does not fire again and again.
    if (state_ != IceConnectionState::Disconnected) take(last_heard_ + timing_.disconnected_after);
  } else {
    take(checking_since_ + timing_.checking_limit);
  }
  return at;
}

// The selected route runs from the pair's local base to the remote's address.
std::optional<Route> Agent::selected() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return Route{bases_[p.local], remotes_[p.remote].addr};
}

}  // namespace tav_rtc::ice
