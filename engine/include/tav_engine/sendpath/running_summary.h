#pragma once
// Figures of one latency measure over a whole session in bounded memory: the count, mean, minimum
// and maximum exactly, the median and 95th percentile from a histogram of the values.
//
// Values are whole microseconds. Magnitudes below 1,024 µs have a bucket each, so they are exact;
// above, every power of two is split into 1,024 buckets, so a percentile is known to within 1/2048
// of its value (±32 µs at 100 ms): below the report's 0.1 ms step up to 131 ms, 0.05 % beyond. The
// buckets of one power of two (4 KiB) exist only once a value fell into it, so a session costs a
// few tens of KiB per measure and never more than 440 KiB, whatever values a peer makes us see.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tav_engine/session/protocol.h"

namespace tav_engine {

class RunningSummary {
 public:
  void add(int64_t us);

  uint64_t count() const { return count_; }
  // Mean, median, 95th percentile and maximum in ms of every value plus `shift_us`, the same
  // figures `summarize` gives of the full list (median and percentile to the precision above); all
  // 0 without values.
  Summary summary(int64_t shift_us = 0) const;
  // How many values plus `shift_us` are above `limit_us`. Exact but for values in the one bucket
  // that holds the limit, which count by the bucket's middle.
  uint64_t count_above(int64_t limit_us, int64_t shift_us = 0) const;

 private:
  static constexpr int kSubBits = 10;
  static constexpr uint32_t kSub = 1u << kSubBits;
  // Power-of-two groups of magnitudes: group 0 holds 0..1023, group g ≥ 1 holds [2^(g+9), 2^(g+10)).
  static constexpr int kGroups = 64 - kSubBits + 1;
  using Group = std::array<uint32_t, kSub>;

  struct Bucket {
    bool negative;
    int group;
    uint32_t sub;
  };
  static Bucket bucket_of(int64_t us);
  // The smallest and largest value of a bucket.
  static std::pair<int64_t, int64_t> range_of(const Bucket& b);
  // The value that stands for the bucket holding the value of sorted rank `rank` (0-based).
  int64_t at_rank(uint64_t rank) const;
  // Calls f(bucket, count) for every non-empty bucket in ascending order of value.
  template <class F>
  void each_ascending(F&& f) const;

  std::array<std::unique_ptr<Group>, kGroups> negative_, positive_;
  uint64_t count_ = 0;
  long double sum_ = 0;
  int64_t min_ = 0, max_ = 0;
};

}  // namespace tav_engine
