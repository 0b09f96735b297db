/*
 * Each guess sits in by_sid_ with a sequence number and is listed in three queues: all guesses,
 * its source's, and its network's. A queue counts its pending entries in live and may keep stale
 * places, which pending spots by a seq that no longer matches. forget keeps these counts and each
 * network's place in by_rank_ current. add expires old guesses, evicts by source and then by
 * network, and appends the new one.
 */
#include "late_verdicts.h"

#include <algorithm>
#include <limits>

#include "networks.h"

namespace tav_signal {

bool LateVerdicts::pending(const std::pair<std::string, uint64_t>& at) const {
  // A guess taken, expired or added again since is not the one this place was kept for.
  auto it = by_sid_.find(at.first);
  return it != by_sid_.end() && it->second.seq == at.second;
}

void LateVerdicts::tidy(Queue& q) const {
  while (!q.order.empty() && !pending(q.order.front())) q.order.pop_front();
  // Compacting once stale places outnumber pending ones about twice over keeps each deque within a
  // constant factor of its live count.
  if (q.order.size() > 2 * q.live + 16) std::erase_if(q.order, [&](const auto& at) { return !pending(at); });
}

std::optional<LateVerdicts::Guess> LateVerdicts::pop(Queue& q) {
  tidy(q);
  if (q.order.empty()) return std::nullopt;
  return forget(q.order.front().first);
}

std::optional<LateVerdicts::Guess> LateVerdicts::forget(const std::string& sid) {
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end()) return std::nullopt;
  Guess g = std::move(it->second.guess);
  const std::string& source = g.source;
  const std::string network = std::move(it->second.network);
  by_sid_.erase(it);
  --all_.live;
  // A queue is erased as soon as its last pending guess goes.
  for (auto [queues, key] : {std::pair{&of_source_, &source}, std::pair{&of_network_, &network}}) {
    auto q = queues->find(*key);
    if (q != queues->end() && --q->second.live == 0) queues->erase(q);
  }
  rank(network);
  return g;
}

void LateVerdicts::rank(const std::string& network) {
  if (auto r = rank_of_.find(network); r != rank_of_.end()) {
    by_rank_.erase({r->second.first, r->second.second, network});
    rank_of_.erase(r);
  }
  auto q = of_network_.find(network);
  if (q == of_network_.end()) return;
  tidy(q->second);
  if (q->second.order.empty()) return;
  // Example: network A with 3 pending and oldest seq 10 ranks (3, max - 10); B with 3 and oldest
  // seq 20 ranks (3, max - 20). The set's last element is then A: the most pending, with ties
  // going to the oldest.
  const std::pair key{q->second.live, std::numeric_limits<uint64_t>::max() - q->second.order.front().second};
  rank_of_.emplace(network, key);
  by_rank_.emplace(key.first, key.second, network);
}

std::vector<LateVerdicts::Guess> LateVerdicts::add(const std::string& sid, Guess guess,
                                                   Clock::time_point now) {
  // Verdicts that did not come in time never will: those go without a count.
  for (tidy(all_); !all_.order.empty(); tidy(all_)) {
    const std::string front = all_.order.front().first;
    // After tidy the front is pending, so at() finds it. Expiry follows add order because every
    // guess gets the same kKeep.
    if (by_sid_.at(front).until > now) break;
    (void)forget(front);
  }
  (void)forget(sid);

  std::vector<Guess> gave_way;
  for (auto q = of_source_.find(guess.source); q != of_source_.end() && q->second.live >= limits_.per_source;
       q = of_source_.find(guess.source)) {
    auto g = pop(q->second);
    if (!g) break;
    gave_way.push_back(std::move(*g));
  }
  while (by_sid_.size() >= limits_.max && !by_rank_.empty()) {
    // Every network in by_rank_ still has a queue, because rank drops a network's entry before
    // returning on a missing queue, so at() holds.
    auto g = pop(of_network_.at(std::get<2>(*by_rank_.rbegin())));
    if (!g) break;
    gave_way.push_back(std::move(*g));
  }

  const uint64_t seq = ++next_seq_;
  std::string network = network_of(guess.source);
  for (Queue* q : {&of_source_[guess.source], &of_network_[network], &all_}) {
    tidy(*q);
    ++q->live;
    q->order.emplace_back(sid, seq);
  }
  by_sid_.insert_or_assign(sid, Entry{std::move(guess), network, now + kKeep, seq});
  rank(network);
  return gave_way;
}

std::optional<LateVerdicts::Guess> LateVerdicts::take(const std::string& sid, const std::string& id,
                                                      Clock::time_point now) {
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end() || it->second.guess.id != id) return std::nullopt;
  // Expiry is read before forget. A guess from the right host is removed whether or not it came in
  // time.
  const bool in_time = it->second.until > now;
  auto g = forget(sid);
  return in_time ? g : std::nullopt;
}

}  // namespace tav_signal
