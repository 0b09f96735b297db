#include "tav_engine/sendpath/running_summary.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tav_engine {

RunningSummary::Bucket RunningSummary::bucket_of(int64_t us) {
  const bool negative = us < 0;
  // The magnitude as unsigned, so that the most negative value has one too.
  const uint64_t m = negative ? uint64_t{0} - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  if (m < kSub) return {negative, 0, static_cast<uint32_t>(m)};
  const int top = std::bit_width(m) - 1;  // kSubBits..63
  const int shift = top - kSubBits;
  return {negative, shift + 1, static_cast<uint32_t>((m >> shift) - kSub)};
}

std::pair<int64_t, int64_t> RunningSummary::range_of(const Bucket& b) {
  uint64_t lo = b.sub, hi = b.sub;
  if (b.group > 0) {
    const int shift = b.group - 1;
    lo = (uint64_t{kSub} + b.sub) << shift;
    hi = lo + ((uint64_t{1} << shift) - 1);
  }
  if (!b.negative) {
    // Magnitudes of non-negative values stay below 2^63.
    return {static_cast<int64_t>(lo), static_cast<int64_t>(hi)};
  }
  // −hi .. −lo, computed on unsigned magnitudes so that −2^63 is reachable.
  return {static_cast<int64_t>(uint64_t{0} - hi), static_cast<int64_t>(uint64_t{0} - lo)};
}

void RunningSummary::add(int64_t us) {
  const Bucket b = bucket_of(us);
  auto& group = (b.negative ? negative_ : positive_)[b.group];
  if (!group) group = std::make_unique<Group>();
  ++(*group)[b.sub];
  if (count_ == 0) {
    min_ = max_ = us;
  } else {
    min_ = std::min(min_, us);
    max_ = std::max(max_, us);
  }
  ++count_;
  sum_ += us;
}

template <class F>
void RunningSummary::each_ascending(F&& f) const {
  for (int g = kGroups - 1; g >= 0; --g) {
    if (!negative_[g]) continue;
    for (uint32_t s = kSub; s-- > 0;)
      if (uint32_t n = (*negative_[g])[s]) f(Bucket{true, g, s}, n);
  }
  for (int g = 0; g < kGroups; ++g) {
    if (!positive_[g]) continue;
    for (uint32_t s = 0; s < kSub; ++s)
      if (uint32_t n = (*positive_[g])[s]) f(Bucket{false, g, s}, n);
  }
}

namespace {

// The middle of a bucket, kept within the values actually seen: a bucket that holds the smallest or
// largest value stands for no value beyond it.
int64_t middle(std::pair<int64_t, int64_t> range, int64_t min, int64_t max) {
  const int64_t mid =
      range.first +
      static_cast<int64_t>((static_cast<uint64_t>(range.second) - static_cast<uint64_t>(range.first)) / 2);
  return std::clamp(mid, min, max);
}

}  // namespace

int64_t RunningSummary::at_rank(uint64_t rank) const {
  uint64_t seen = 0;
  int64_t found = max_;
  bool done = false;
  each_ascending([&](const Bucket& b, uint32_t n) {
    if (done) return;
    seen += n;
    if (rank < seen) {
      found = middle(range_of(b), min_, max_);
      done = true;
    }
  });
  return found;
}

Summary RunningSummary::summary(int64_t shift_us) const {
  if (count_ == 0) return {};
  const double n = static_cast<double>(count_);
  const double shift = static_cast<double>(shift_us);
  auto rank = [&](double q) { return static_cast<uint64_t>(std::round(q * (n - 1))); };
  auto ms = [&](int64_t us) { return (static_cast<double>(us) + shift) / 1000; };
  return {(static_cast<double>(sum_ / static_cast<long double>(count_)) + shift) / 1000,
          ms(at_rank(rank(0.5))), ms(at_rank(rank(0.95))), ms(max_)};
}

uint64_t RunningSummary::count_above(int64_t limit_us, int64_t shift_us) const {
  // v + shift > limit, with the sum taken wide so that no value wraps.
  const __int128 limit = static_cast<__int128>(limit_us) - shift_us;
  uint64_t above = 0;
  each_ascending([&](const Bucket& b, uint32_t n) {
    const auto range = range_of(b);
    if (range.first > limit) {
      above += n;
    } else if (range.second > limit && middle(range, min_, max_) > limit) {
      above += n;
    }
  });
  return above;
}

}  // namespace tav_engine
