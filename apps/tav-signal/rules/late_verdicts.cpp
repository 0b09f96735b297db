#include "late_verdicts.h"

namespace tav_signal {

void LateVerdicts::forget(const std::string& sid, const std::string& source) {
  auto q = of_source_.find(source);
  if (q != of_source_.end() && --q->second.live == 0) of_source_.erase(q);
  by_sid_.erase(sid);
}

std::optional<LateVerdicts::Guess> LateVerdicts::pop(Order& order) {
  while (!order.empty()) {
    auto [sid, seq] = std::move(order.front());
    order.pop_front();
    // An entry already taken (or added again since) is not this one.
    auto it = by_sid_.find(sid);
    if (it == by_sid_.end() || it->second.seq != seq) continue;
    Guess g = std::move(it->second.guess);
    forget(sid, g.source);
    return g;
  }
  return std::nullopt;
}

std::vector<LateVerdicts::Guess> LateVerdicts::add(const std::string& sid, Guess guess,
                                                   Clock::time_point now) {
  // Verdicts that did not come in time never will: those go without a count.
  while (!order_.empty()) {
    const auto& [front, seq] = order_.front();
    auto it = by_sid_.find(front);
    if (it != by_sid_.end() && it->second.seq == seq) {
      if (it->second.until > now) break;
      forget(front, it->second.guess.source);
    }
    order_.pop_front();
  }
  if (auto it = by_sid_.find(sid); it != by_sid_.end()) forget(sid, it->second.guess.source);

  std::vector<Guess> gave_way;
  if (auto q = of_source_.find(guess.source); q != of_source_.end()) {
    while (q->second.live >= limits_.per_source) {
      auto g = pop(q->second.order);
      if (!g) break;
      gave_way.push_back(std::move(*g));
      q = of_source_.find(guess.source);
      if (q == of_source_.end()) break;
    }
  }
  while (by_sid_.size() >= limits_.max || order_.size() >= 2 * limits_.max) {
    auto g = pop(order_);
    if (!g) break;
    gave_way.push_back(std::move(*g));
  }

  const uint64_t seq = ++next_seq_;
  auto& q = of_source_[guess.source];
  // What was taken or has expired at the front of the source's queue is no longer there.
  while (!q.order.empty()) {
    auto it = by_sid_.find(q.order.front().first);
    if (it != by_sid_.end() && it->second.seq == q.order.front().second) break;
    q.order.pop_front();
  }
  ++q.live;
  q.order.emplace_back(sid, seq);
  order_.emplace_back(sid, seq);
  by_sid_.insert_or_assign(sid, Entry{std::move(guess), now + kKeep, seq});
  return gave_way;
}

std::optional<LateVerdicts::Guess> LateVerdicts::take(const std::string& sid, const std::string& id,
                                                      Clock::time_point now) {
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end() || it->second.guess.id != id) return std::nullopt;
  std::optional<Guess> g;
  if (it->second.until > now) g = it->second.guess;
  forget(sid, it->second.guess.source);
  return g;
}

}  // namespace tav_signal
