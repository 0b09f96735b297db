#include "places.h"

namespace tav_signal {

Places::Places(size_t capacity, size_t per_network) : capacity_(capacity), per_network_(per_network) {}

size_t Places::held_by(const std::string& network) const {
  auto it = held_.find(network);
  return it == held_.end() ? 0 : it->second.size();
}

Places::Verdict Places::ask(const std::string& network) const {
  const size_t mine = held_by(network);
  if (mine >= per_network_) return {Verdict::NetworkFull};
  if (taken_ < capacity_) return {Verdict::Take};
  if (by_count_.empty()) return {Verdict::AllFull};
  const auto& [most, biggest] = *by_count_.rbegin();
  // After the move the biggest still holds at least as many as the newcomer's network.
  if (most <= mine + 1) return {Verdict::AllFull};
  return {Verdict::TakeFromOther, *held_.at(biggest).rbegin()};
}

void Places::take(Id id, const std::string& network) {
  auto& conns = held_[network];
  if (!conns.insert(id).second) return;
  resize(network, conns.size() - 1, conns.size());
  ++taken_;
}

void Places::give_back(Id id, const std::string& network) {
  auto it = held_.find(network);
  if (it == held_.end() || it->second.erase(id) == 0) return;
  const size_t now = it->second.size();
  resize(network, now + 1, now);
  if (now == 0) held_.erase(it);
  --taken_;
}

void Places::resize(const std::string& network, size_t from, size_t to) {
  if (from) by_count_.erase({from, network});
  if (to) by_count_.emplace(to, network);
}

}  // namespace tav_signal
