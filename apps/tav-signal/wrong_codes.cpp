#include "wrong_codes.h"

#include <algorithm>

namespace tav_signal {

namespace {

// 30 s doubled 20 times is about a year; longer pauses only make the table's time stamps overflow.
constexpr unsigned kMaxDoublings = 20;

}  // namespace

const WrongCodes::Record* WrongCodes::find(const std::string& source, const std::string& id) const {
  auto h = hosts_.find(id);
  if (h == hosts_.end()) return nullptr;
  if (auto s = h->second.sources.find(source); s != h->second.sources.end()) return &s->second;
  if (h->second.sources.size() >= kSourcesPerHost && h->second.shared_used) return &h->second.shared;
  return nullptr;
}

WrongCodes::Clock::duration WrongCodes::wait(const std::string& source, const std::string& id,
                                             Clock::time_point now) const {
  const Record* r = find(source, id);
  if (!r || r->paused_until <= now) return Clock::duration::zero();
  return r->paused_until - now;
}

WrongCodes::Verdict WrongCodes::wrong(const std::string& source, const std::string& id,
                                      Clock::time_point now) {
  Host& h = hosts_[id];
  Record* r = nullptr;
  if (auto s = h.sources.find(source); s != h.sources.end()) {
    r = &s->second;
  } else if (h.sources.size() < kSourcesPerHost) {
    r = &h.sources[source];
  } else {
    r = &h.shared;
    h.shared_used = true;
  }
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
  // The shared record stays: one right code behind the cap says nothing about the others there.
  h->second.sources.erase(source);
  if (h->second.sources.empty() && !h->second.shared_used) hosts_.erase(h);
}

void WrongCodes::sweep(Clock::time_point now) {
  auto stale = [now](const Record& r) { return now - r.last >= kMemory && r.paused_until <= now; };
  for (auto h = hosts_.begin(); h != hosts_.end();) {
    std::erase_if(h->second.sources, [&](const auto& kv) { return stale(kv.second); });
    if (h->second.shared_used && stale(h->second.shared)) {
      h->second.shared = {};
      h->second.shared_used = false;
    }
    if (h->second.sources.empty() && !h->second.shared_used) {
      h = hosts_.erase(h);
    } else {
      ++h;
    }
  }
}

size_t WrongCodes::records() const {
  size_t n = 0;
  for (const auto& [id, h] : hosts_) n += h.sources.size() + (h.shared_used ? 1 : 0);
  return n;
}

}  // namespace tav_signal
