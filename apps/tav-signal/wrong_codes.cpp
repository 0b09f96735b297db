#include "wrong_codes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tav_signal {

namespace {

// 30 s doubled 20 times is about a year; longer pauses only make the table's time stamps overflow.
constexpr unsigned kMaxDoublings = 20;

// The network of a source as the pairing limits name it ("a.b.c.d" or "<IPv6 network>/64"): its
// /24 or /48. A name of another form is its own network.
std::string network_of(const std::string& source) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, source.c_str(), &v4) == 1) {
    reinterpret_cast<uint8_t*>(&v4)[3] = 0;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr v6{};
  const std::string bare = source.substr(0, source.find('/'));
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memset(&v6.s6_addr[6], 0, 10);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/48";
  }
  return source;
}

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
  if (auto n = host.networks.find(network_of(source)); n != host.networks.end()) return &n->second;
  if (host.networks.size() >= kNetworksPerHost && host.shared_used) return &host.shared;
  return nullptr;
}

WrongCodes::Record& WrongCodes::record(Host& h, const std::string& source) {
  if (auto s = h.sources.find(source); s != h.sources.end()) return s->second;
  if (h.sources.size() < kSourcesPerHost) return h.sources[source];
  const std::string network = network_of(source);
  if (auto n = h.networks.find(network); n != h.networks.end()) return n->second;
  if (h.networks.size() < kNetworksPerHost) return h.networks[network];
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
  h->second.sources.erase(source);
  if (h->second.sources.empty() && h->second.networks.empty() && !h->second.shared_used) hosts_.erase(h);
}

void WrongCodes::sweep(Clock::time_point now) {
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
