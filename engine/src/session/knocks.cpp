#include "knocks.h"

#include <algorithm>

#include "tav_engine/common/base64.h"

namespace tav_engine {

common::Json KnockDesk::on_knock(const signal::Sig::Knock& k, const std::string& code,
                                 std::optional<signal::Busy> busy, Instant now) {
  if (!busy && open_.contains(k.sid)) busy = signal::Busy::Pairing;
  if (busy) return signal::knock_busy_msg(k.sid, *busy);
  if (open_.size() >= kOpen) {
    auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    });
    decided_.push_back({oldest->first, false, false, oldest->second.tag, {}});
    open_.erase(oldest);
  }
  auto proof = identity::CodeProof::start(identity::CodeProof::Role::Host, code, host_id_, k.nonce);
  if (!proof) return signal::knock_busy_msg(k.sid, signal::Busy::Pairing);
  auto theirs = common::b64_decode(k.share);
  if (!theirs || !proof->finish(*theirs, k.sid)) {
    decided_.push_back({k.sid, false, false, k.tag, {}});
    return nullptr;
  }
  common::Json reply = signal::knock_share_msg(k.sid, common::b64_encode(proof->share()));
  open_.emplace(k.sid, Try{std::move(*proof), k.tag, now + kProofTime});
  return reply;
}

std::optional<KnockDesk::Verdict> KnockDesk::on_proof(const signal::Sig::KnockProof& p) {
  auto it = open_.find(p.sid);
  if (it == open_.end()) return std::nullopt;
  auto mac = common::b64_decode(p.mac);
  Verdict v{p.sid, mac && it->second.proof.check(*mac), true, it->second.tag, {}};
  if (v.right) v.confirm = common::b64_encode(it->second.proof.mac());
  open_.erase(it);
  return v;
}

std::vector<KnockDesk::Verdict> KnockDesk::verdicts(Instant now) {
  std::vector<Verdict> out = std::move(decided_);
  decided_.clear();
  for (auto it = open_.begin(); it != open_.end();) {
    if (now >= it->second.until) {
      out.push_back({it->first, false, false, it->second.tag, {}});
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<Instant> KnockDesk::next_deadline() const {
  std::optional<Instant> next;
  for (const auto& [sid, t] : open_)
    if (!next || t.until < *next) next = t.until;
  return next;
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
