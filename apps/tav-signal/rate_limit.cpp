/*
 * Each key keeps only the instant its bucket is full again. A spend moves that instant one
 * interval later, and the key may spend while it lies no more than slack_ ahead of now. Full keys
 * are erased by give_back or by sweeps in spend.
 */
#include "rate_limit.h"

#include <algorithm>

namespace tav_signal {

namespace {

constexpr size_t kSweepFrom = 1024;

}  // namespace

RateLimit::RateLimit(unsigned burst, Clock::duration every)
    : every_(every), slack_(every * (std::max(burst, 1u) - 1)), forget_above_(kSweepFrom) {}

RateLimit::Clock::duration RateLimit::wait(const std::string& key, Clock::time_point now) const {
  auto it = full_at_.find(key);
  if (it == full_at_.end() || it->second - now <= slack_) return Clock::duration::zero();
  return it->second - now - slack_;
}

void RateLimit::spend(const std::string& key, Clock::time_point now) {
  auto [it, fresh] = full_at_.try_emplace(key, now);
  // A bucket whose instant is already past starts again from now, so idle time never banks more
  // than burst units.
  it->second = std::max(it->second, now) + every_;
  // Sweeping only when the table has doubled keeps the cost per spend constant on average.
  if (fresh && full_at_.size() > forget_above_) {
    forget_full(now);
    forget_above_ = std::max(kSweepFrom, 2 * full_at_.size());
  }
}

void RateLimit::give_back(const std::string& key, Clock::time_point now) {
  auto it = full_at_.find(key);
  if (it == full_at_.end()) return;
  it->second -= every_;
  if (it->second <= now) full_at_.erase(it);
}

void RateLimit::forget_full(Clock::time_point now) {
  std::erase_if(full_at_, [now](const auto& kv) { return kv.second <= now; });
}

}  // namespace tav_signal
