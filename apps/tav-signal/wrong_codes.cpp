#include "wrong_codes.h"

#include <algorithm>

#include "pairing_limits.h"

namespace tav_signal {

namespace {

// 30 s doubled 20 times is about a year; longer pauses only make the table's time stamps overflow.
constexpr unsigned kMaxDoublings = 20;

bool stale(const auto& r, auto now) {
  return now - std::max(r.last, r.paused_until) >= WrongCodes::kMemory;
}

}  // namespace

const WrongCodes::Record* WrongCodes::find(const std::string& source, const std::string& id) const {
  auto h = hosts_.find(id);
  if (h == hosts_.end()) return nullptr;
  const Host& host = h->second;
  if (auto s = host.sources.find(source); s != host.sources.end()) return &s->second;
  if (host.sources.size() < kSourcesPerHost) return nullptr;
  if (auto n = host.networks.find(network_key(source)); n != host.networks.end()) return &n->second;
  if (host.networks.size() >= kNetworksPerHost && host.shared_used) return &host.shared;
  return nullptr;
}

WrongCodes::Record& WrongCodes::record(Host& h, const std::string& source) {
  if (auto s = h.sources.find(source); s != h.sources.end()) return s->second;
  const bool room = count_ < kMaxRecords;
  if (room && h.sources.size() < kSourcesPerHost) {
    ++count_;
    return h.sources[source];
  }
  const std::string network = network_key(source);
  if (auto n = h.networks.find(network); n != h.networks.end()) return n->second;
  if (room && h.networks.size() < kNetworksPerHost) {
    ++count_;
    return h.networks[network];
  }
  h.shared_used = true;
  return h.shared;
}

WrongCodes::Clock::duration WrongCodes::wait(const std::string& source, const std::string& id,
                                             Clock::time_point now) const {
  const Record* r = find(source, id);
  if (!r || r->paused_until <= now) return Clock::duration::zero();
  return r->paused_until - now;
}

WrongCodes::Verdict WrongCodes::wrong(const std::string& source, const std::string& id,
                                      Clock::time_point now) {
  Record* r = &record(hosts_[id], source);
  r->last = now;
  Verdict v;
  v.in_a_row = ++r->in_a_row;
  if (r->in_a_row >= kInARow) {
    v.pause = kFirstPause * (Clock::rep(1) << std::min(r->pauses, kMaxDoublings));
    r->paused_until = std::max(r->paused_until, now) + v.pause;
    r->in_a_row = 0;
    ++r->pauses;
  }
  return v;
}

void WrongCodes::right(const std::string& source, const std::string& id) {
  auto h = hosts_.find(id);
  if (h == hosts_.end()) return;
  // Records of networks and the shared one stay: one right code there says nothing of the others.
  count_ -= h->second.sources.erase(source);
  if (h->second.sources.empty() && h->second.networks.empty() && !h->second.shared_used) hosts_.erase(h);
}

void WrongCodes::sweep(Clock::time_point now) {
  count_ = 0;
  for (auto h = hosts_.begin(); h != hosts_.end();) {
    std::erase_if(h->second.sources, [&](const auto& kv) { return stale(kv.second, now); });
    std::erase_if(h->second.networks, [&](const auto& kv) { return stale(kv.second, now); });
    if (h->second.shared_used && stale(h->second.shared, now)) {
      h->second.shared = {};
      h->second.shared_used = false;
    }
    if (h->second.sources.empty() && h->second.networks.empty() && !h->second.shared_used) {
      h = hosts_.erase(h);
    } else {
      count_ += h->second.sources.size() + h->second.networks.size();
      ++h;
    }
  }
}

size_t WrongCodes::records() const {
  size_t n = 0;
  for (const auto& [id, h] : hosts_) n += h.sources.size() + h.networks.size() + (h.shared_used ? 1 : 0);
  return n;
}

}  // namespace tav_signal

namespace tav_signal {

namespace {

int64_t to_unix(WrongCodes::Clock::time_point t, WrongCodes::Clock::time_point now, int64_t unix_now) {
  return unix_now + std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
}

WrongCodes::Clock::time_point from_unix(int64_t t, WrongCodes::Clock::time_point now, int64_t unix_now) {
  return now + std::chrono::seconds(t - unix_now);
}

}  // namespace

std::vector<WrongCodes::Saved> WrongCodes::paused(Clock::time_point now, int64_t unix_now) const {
  std::vector<Saved> out;
  auto keep = [&](const std::string& id, char kind, const std::string& name, const Record& r) {
    if (r.pauses == 0 || stale(r, now)) return;
    out.push_back({id, kind, name, r.in_a_row, r.pauses, to_unix(r.paused_until, now, unix_now),
                   to_unix(r.last, now, unix_now)});
  };
  for (const auto& [id, h] : hosts_) {
    for (const auto& [name, r] : h.sources) keep(id, 's', name, r);
    for (const auto& [name, r] : h.networks) keep(id, 'n', name, r);
    if (h.shared_used) keep(id, '*', "*", h.shared);
  }
  return out;
}

void WrongCodes::restore(const Saved& saved, Clock::time_point now, int64_t unix_now) {
  Record r;
  r.in_a_row = std::min(saved.in_a_row, kInARow - 1);
  r.pauses = std::min(saved.pauses, kMaxDoublings + 1);
  r.paused_until = from_unix(saved.paused_until, now, unix_now);
  r.last = from_unix(saved.last, now, unix_now);
  if (stale(r, now)) return;
  Host& h = hosts_[saved.id];
  if (saved.kind == '*') {
    h.shared = r;
    h.shared_used = true;
    return;
  }
  if (count_ >= kMaxRecords) return;
  auto& table = saved.kind == 'n' ? h.networks : h.sources;
  const size_t cap = saved.kind == 'n' ? kNetworksPerHost : kSourcesPerHost;
  if (table.size() >= cap) return;
  if (table.insert_or_assign(saved.name, r).second) ++count_;
}

}  // namespace tav_signal
