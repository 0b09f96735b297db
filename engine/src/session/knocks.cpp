/*
 * Runs the host's side of code-checked knocks: on_knock answers a knock with this host's proof
 * share and keeps the try open until a proof, a gone notice or its deadline closes it. open_,
 * by_time_ (deadline, sid) and tag_tries_ (open tries per tag) must change together, and close
 * does that for every removal. Outcomes gather in decided_; verdicts drains them with the expired
 * tries, report_verdicts sends them, and next_deadline says when to call verdicts again.
 */
#include "knocks.h"

#include <algorithm>

#include "tav_engine/common/base64.h"

namespace tav_engine {

common::Json KnockDesk::on_knock(const signal::Sig::Knock& k, const std::string& code,
                                 std::optional<signal::Busy> busy, Instant now) {
  // A knock whose sid is already open is answered as busy rather than restarting its proof.
  if (!busy && open_.contains(k.sid)) busy = signal::Busy::Pairing;
  if (busy) return signal::knock_busy_msg(k.sid, *busy);
  if (open_.size() >= kOpen) give_way();
  auto proof = identity::CodeProof::start(identity::CodeProof::Role::Host, code, host_id_, k.nonce);
  if (!proof) return signal::knock_busy_msg(k.sid, signal::Busy::Pairing);
  auto theirs = common::b64_decode(k.share);
  // A share that does not decode or does not finish the proof becomes a failed non-guess verdict,
  // and the knock gets no direct reply (a null Json).
  if (!theirs || !proof->finish(*theirs, k.sid)) {
    decided_.push_back({k.sid, false, false, k.tag, {}});
    return nullptr;
  }
  common::Json reply = signal::knock_share_msg(k.sid, common::b64_encode(proof->share()));
  const Instant until = now + kProofTime;
  open_.emplace(k.sid, Try{std::move(*proof), k.tag, until});
  by_time_.emplace(until, k.sid);
  ++tag_tries_[k.tag];
  return reply;
}

void KnockDesk::close(Open::iterator it) {
  by_time_.erase({it->second.until, it->first});
  if (auto t = tag_tries_.find(it->second.tag); t != tag_tries_.end() && --t->second == 0)
    tag_tries_.erase(t);
  open_.erase(it);
}

// Only when every place is taken, which a server that reports what it gave up never lets happen.
void KnockDesk::give_way() {
  // Refuses the try with the earliest deadline among the tags holding the most open tries, so a
  // tag that fills the places loses its own try first.
  size_t most = 0;
  for (const auto& [tag, n] : tag_tries_) most = std::max(most, n);
  for (const auto& [until, sid] : by_time_) {
    auto it = open_.find(sid);
    if (tag_tries_[it->second.tag] != most) continue;
    decided_.push_back({sid, false, false, it->second.tag, {}});
    close(it);
    return;
  }
}

std::optional<KnockDesk::Verdict> KnockDesk::on_proof(const signal::Sig::KnockProof& p) {
  auto it = open_.find(p.sid);
  if (it == open_.end()) return std::nullopt;
  auto mac = common::b64_decode(p.mac);
  // guess is set only here, for a proof that reached the check; report_verdicts raises WrongCode
  // only for such a guess that was wrong.
  Verdict v{p.sid, mac && it->second.proof.check(*mac), true, it->second.tag, {}};
  if (v.right) v.confirm = common::b64_encode(it->second.proof.mac());
  close(it);
  return v;
}

void KnockDesk::gone(const signal::Sig::KnockGone& g) {
  if (auto it = open_.find(g.sid); it != open_.end()) close(it);
}

std::vector<KnockDesk::Verdict> KnockDesk::verdicts(Instant now) {
  std::vector<Verdict> out = std::move(decided_);
  decided_.clear();
  // by_time_ is ordered by deadline, so the expired tries sit at its front.
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    auto it = open_.find(by_time_.begin()->second);
    out.push_back({it->first, false, false, it->second.tag, {}});
    close(it);
  }
  return out;
}

std::optional<Instant> KnockDesk::next_deadline() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

}  // namespace tav_engine

namespace tav_engine {

void report_verdicts(const std::vector<KnockDesk::Verdict>& verdicts, const signal::SignalClient& sig,
                     const UiCallback& ui) {
  for (const auto& v : verdicts) {
    sig.send(signal::tried_msg(v.sid, v.right, v.confirm, v.guess));
    if (v.guess && !v.right && ui) ui(UiEvent{UiEvent::WrongCode{v.tag}});
  }
}

}  // namespace tav_engine
