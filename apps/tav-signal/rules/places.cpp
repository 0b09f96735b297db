/*
 * Tracks every taken place, each network's total and its places other than hosts, a set of
 * networks ordered by that count, and the owing places ordered by due time. ask() reads these to
 * choose who gives way. take(), stand(), asked() and give_back() keep the indexes in step, always
 * through count() and owe().
 */
#include "places.h"

#include <algorithm>

namespace tav_signal {

Places::Places(size_t capacity, size_t per_network)
    : capacity_(capacity), per_network_(per_network), crowd_(capacity / 100) {}

size_t Places::held_by(const std::string& network) const {
  auto it = networks_.find(network);
  return it == networks_.end() ? 0 : it->second.all;
}

Places::Verdict Places::ask(const std::string& network, Clock::time_point now) const {
  // This cap counts the network's hosts too, unlike the crowd rule below.
  if (held_by(network) >= per_network_) return {Verdict::NetworkFull};
  if (places_.size() < capacity_) return {Verdict::Take};
  if (!owing_.empty() && owing_.begin()->first <= now)
    return {Verdict::TakeFromOther, owing_.begin()->second};
  if (by_count_.empty()) return {Verdict::AllFull};
  const auto& [most, biggest] = *by_count_.rbegin();
  auto mine = networks_.find(network);
  const size_t counted = mine == networks_.end() ? 0 : mine->second.counted.size();
  // After the move the biggest still holds at least as many as the newcomer's network.
  if (most <= crowd_ || most <= counted + 1) return {Verdict::AllFull};
  // The largest id is the newest counted connection. Example: with crowd_ 10 and the biggest
  // network holding 15, a newcomer whose network holds 13 takes that place; one whose network
  // holds 14 gets AllFull.
  return {Verdict::TakeFromOther, *networks_.at(biggest).counted.rbegin()};
}

void Places::count(const Place& p, Id id, bool in) {
  // Hosts never enter by_count_. Because stand() calls this before and after the change, a move to
  // or from Host only adds or removes the place.
  if (p.standing == Standing::Host) return;
  auto& n = networks_.at(p.network);
  const size_t before = n.counted.size();
  if (in) {
    n.counted.insert(id);
  } else {
    n.counted.erase(id);
  }
  if (before) by_count_.erase({before, p.network});
  if (!n.counted.empty()) by_count_.emplace(n.counted.size(), p.network);
}

void Places::owe(Place& p, Id id, Clock::time_point since) {
  owing_.erase({p.due, id});  // when it owed already
  p.due = since + p.turn;
  owing_.emplace(p.due, id);
}

void Places::take(Id id, const std::string& network, Clock::time_point now) {
  if (places_.contains(id)) return;
  Place& p = places_[id] = Place{network};
  ++networks_[network].all;
  // The network entry must exist before count(), which looks it up with at().
  count(p, id, true);
  owe(p, id, now);
}

void Places::stand(Id id, Standing standing, Clock::time_point now) {
  auto it = places_.find(id);
  // Setting Owes again leaves the due time it already had.
  if (it == places_.end() || it->second.standing == standing) return;
  Place& p = it->second;
  if (p.standing == Standing::Owes) owing_.erase({p.due, id});
  count(p, id, false);
  p.standing = standing;
  count(p, id, true);
  if (standing == Standing::Owes) owe(p, id, now);
}

void Places::asked(Id id, Clock::time_point now) {
  auto it = places_.find(id);
  if (it != places_.end() && it->second.standing == Standing::Owes) owe(it->second, id, now);
}

void Places::answered_in(Id id, Clock::duration took) {
  auto it = places_.find(id);
  // Example: 100 ms gives 500 ms, 400 ms gives 800 ms, and 2 s gives 3 s. A due time already set
  // does not move until the next owe().
  if (it != places_.end()) it->second.turn = std::clamp<Clock::duration>(2 * took, kShortestTurn, 2 * kTurn);
}

void Places::give_back(Id id) {
  auto it = places_.find(id);
  if (it == places_.end()) return;
  const Place& p = it->second;
  if (p.standing == Standing::Owes) owing_.erase({p.due, id});
  count(p, id, false);
  // count() runs before the network entry can be erased, since it reads that entry.
  if (--networks_.at(p.network).all == 0) networks_.erase(p.network);
  places_.erase(it);
}

}  // namespace tav_signal
