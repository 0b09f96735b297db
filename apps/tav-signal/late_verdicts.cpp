/*
 * Keeps each undecided guess by sid in a map, with a deque of (sid, expiry) in the order added.
 * Every entry lives for the same kKeep, so the deque is also ordered by expiry. Places whose guess
 * was taken or replaced stay in the deque until they reach its front.
 */
#include "late_verdicts.h"

namespace tav_signal {

void LateVerdicts::drop_front() {
  auto& [sid, until] = order_.front();
  // An entry already taken (or added again since) is not this one.
  if (auto it = by_sid_.find(sid); it != by_sid_.end() && it->second.until == until) by_sid_.erase(it);
  order_.pop_front();
}

void LateVerdicts::add(const std::string& sid, Guess guess, Clock::time_point now) {
  // The deque also holds stale places, so capping it at 2 * kMax keeps it bounded even when most
  // of its sids were taken. The map's cap makes the oldest guess give way even before it expires.
  while (!order_.empty() &&
         (order_.front().second <= now || by_sid_.size() >= kMax || order_.size() >= 2 * kMax))
    drop_front();
  const auto until = now + kKeep;
  by_sid_.insert_or_assign(sid, Entry{std::move(guess), until});
  order_.emplace_back(sid, until);
}

std::optional<LateVerdicts::Guess> LateVerdicts::take(const std::string& sid, const std::string& id,
                                                      Clock::time_point now) {
  auto it = by_sid_.find(sid);
  // A verdict named for another host leaves the guess kept; from the right host the guess is
  // removed, but only one still in time is returned.
  if (it == by_sid_.end() || it->second.guess.id != id) return std::nullopt;
  std::optional<Guess> g;
  if (it->second.until > now) g = std::move(it->second.guess);
  by_sid_.erase(it);
  return g;
}

}  // namespace tav_signal
