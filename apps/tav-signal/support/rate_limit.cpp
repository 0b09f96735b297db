#include "rate_limit.h"

#include <algorithm>

namespace tav_signal {

namespace {

// Keys looked at per spend: a walk through a table of n keys ends within n / 2 spends, so the keys
// whose bucket has filled are gone before the table has grown by half.
constexpr size_t kLooksPerSpend = 2;

}  // namespace

RateLimit::RateLimit(unsigned burst, Clock::duration every)
    : every_(every), slack_(every * (std::max(burst, 1u) - 1)) {}

RateLimit::Clock::duration RateLimit::wait(const std::string& key, Clock::time_point now) const {
  auto it = full_at_.find(key);
  if (it == full_at_.end() || it->second - now <= slack_) return Clock::duration::zero();
  return it->second - now - slack_;
}

void RateLimit::spend(const std::string& key, Clock::time_point now) {
  forget_full(now, kLooksPerSpend);
  auto [it, fresh] = full_at_.try_emplace(key, now);
  it->second = std::max(it->second, now) + every_;
}

void RateLimit::give_back(const std::string& key, Clock::time_point now) {
  auto it = full_at_.find(key);
  if (it == full_at_.end()) return;
  it->second -= every_;
  if (it->second <= now) full_at_.erase(it);
}

void RateLimit::forget_full(Clock::time_point now, size_t steps) {
  // From the last: the key that takes an erased one's place has been looked at, or came since.
  for (; steps > 0; --steps) {
    if (walk_ == 0 || walk_ > full_at_.size()) walk_ = full_at_.size();
    if (walk_ == 0) return;
    auto it = full_at_.begin() + --walk_;
    if (it->second <= now) full_at_.erase(it);
  }
}

}  // namespace tav_signal
