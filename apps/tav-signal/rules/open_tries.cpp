/*
 * Keeps each network's open tries keyed by sequence, plus a set of ranks ordered by try count,
 * then by the age of the network's oldest try, so the yielding try is found without a scan. A
 * network's rank is erased before its tries change and reinserted after, because the set finds it
 * only by its current value.
 */
#include "open_tries.h"

namespace tav_signal {

void OpenTries::add(Who who, Seq seq, const std::string& network) {
  Tries& tries = networks_[network];
  if (!tries.empty()) ranks_.erase(rank(network, tries));
  // A repeated seq leaves the count unchanged, and the rank goes back in as it was.
  if (tries.emplace(seq, who).second) ++size_;
  ranks_.insert(rank(network, tries));
}

void OpenTries::remove(Seq seq, const std::string& network) {
  auto n = networks_.find(network);
  if (n == networks_.end() || !n->second.contains(seq)) return;
  ranks_.erase(rank(network, n->second));
  n->second.erase(seq);
  --size_;
  if (n->second.empty()) {
    // An emptied network is removed so that rank() is never computed on an empty map.
    networks_.erase(n);
  } else {
    ranks_.insert(rank(network, n->second));
  }
}

std::optional<OpenTries::Who> OpenTries::yielding() const {
  if (ranks_.empty()) return std::nullopt;
  const Tries& tries = networks_.at(std::get<2>(*ranks_.rbegin()));
  return tries.begin()->second;
}

std::vector<OpenTries::Who> OpenTries::all() const {
  std::vector<Who> out;
  out.reserve(size_);
  for (const auto& [network, tries] : networks_)
    for (const auto& [seq, who] : tries) out.push_back(who);
  return out;
}

}  // namespace tav_signal
