/*
 * Keeps the line three ways: by connection, by source and by network in join order, plus the
 * networks sorted by size. join() and leave() keep these in step through resize(). take() restores
 * join order from a sequence number stored in each place.
 */
#include "wait_line.h"

#include <algorithm>

#include "networks.h"

namespace tav_signal {

void WaitLine::resize(const std::string& network, size_t before) {
  // operator[] may create an empty entry here; that entry is erased below.
  auto& conns = by_network_[network];
  if (before > 0) by_size_.erase({before, network});
  if (!conns.empty()) {
    by_size_.insert({conns.size(), network});
  } else {
    by_network_.erase(network);
  }
}

WaitLine::Join WaitLine::join(Conn c, const std::string& source, std::optional<Conn>& gone) {
  gone.reset();
  if (sources_.contains(source)) return Join::AddressWaits;
  std::string network = network_of(source);
  if (by_conn_.size() >= places_) {
    // Reached only when places_ is 0.
    if (by_size_.empty()) return Join::Full;
    const auto [most, most_network] = *by_size_.rbegin();  // a copy: leave() changes the set
    auto mine = by_network_.find(network);
    const size_t held = mine == by_network_.end() ? 0 : mine->second.size();
    // Example: if the biggest network holds 5 and the newcomer's holds 3, the newest of the
    // biggest leaves; if the newcomer's holds 4, the answer is Full.
    if (most < held + 2) return Join::Full;
    const Conn out = by_network_.at(most_network).back();
    leave(out);
    gone = out;
  }
  by_conn_[c] = Place{source, network, ++seq_};
  sources_.insert(source);
  auto& conns = by_network_[network];
  conns.push_back(c);
  resize(network, conns.size() - 1);
  return Join::Joined;
}

void WaitLine::leave(Conn c) {
  auto it = by_conn_.find(c);
  if (it == by_conn_.end()) return;
  const Place place = std::move(it->second);
  by_conn_.erase(it);
  sources_.erase(place.source);
  auto& conns = by_network_[place.network];
  const size_t before = conns.size();
  std::erase(conns, c);
  resize(place.network, before);
}

std::vector<WaitLine::Conn> WaitLine::take() {
  std::vector<std::pair<uint64_t, Conn>> all;
  all.reserve(by_conn_.size());
  for (const auto& [c, place] : by_conn_) all.emplace_back(place.seq, c);
  // by_conn_ has no order, so the sequence numbers restore the order of joining.
  std::sort(all.begin(), all.end());
  *this = WaitLine(places_);
  std::vector<Conn> out;
  out.reserve(all.size());
  for (const auto& [seq, c] : all) out.push_back(c);
  return out;
}

}  // namespace tav_signal
