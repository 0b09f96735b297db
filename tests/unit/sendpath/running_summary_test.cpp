// Whole-session latency figures in bounded memory: the running summary against the sort of all
// values, across the ranges a session can see (a peer's clock values included).
#include "tav_engine/sendpath/running_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tav_engine;

namespace {

struct Case {
  std::string name;
  std::vector<int64_t> us;
};

// The figures of the report as a sort of every value gives them.
Summary by_sorting(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const double n = static_cast<double>(v.size());
  long double sum = 0;
  for (double x : v) sum += x;
  auto at = [&](double q) { return v[static_cast<size_t>(std::round(q * (n - 1)))]; };
  return {static_cast<double>(sum / v.size()), at(0.5), at(0.95), v.back()};
}

std::vector<int64_t> spread(int64_t lo, int64_t hi, size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> d(lo, hi);
  std::vector<int64_t> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(RunningSummary, AgreesWithTheSortOfAllValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const std::vector<Case> cases = {
      {"one value", {5'000}},
      {"four values", {1'000, 2'000, 3'000, 4'000}},
      {"below a millisecond, exact", spread(0, 1'023, 5'000, 1)},
      {"frame latencies", spread(2'000, 400'000, 50'000, 2)},
      {"around zero", spread(-30'000, 30'000, 20'000, 3)},
      {"hours", spread(1'000'000, 20'000'000'000, 10'000, 4)},
      {"the ends of the range", {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax}},
  };
  for (const auto& c : cases) {
    RunningSummary s;
    std::vector<double> ms;
    for (int64_t v : c.us) {
      s.add(v);
      ms.push_back(static_cast<double>(v) / 1000);
    }
    const Summary want = by_sorting(ms), got = s.summary();
    EXPECT_EQ(s.count(), c.us.size()) << c.name;
    EXPECT_DOUBLE_EQ(got.max, want.max) << c.name;
    // (The sum of doubles in ms loses the last microsecond at the ends of the range.)
    EXPECT_NEAR(got.mean, want.mean, std::abs(want.mean) * 1e-12 + 0.001) << c.name;
    // Each percentile within 1/2048 of its value, exact below 1,024 µs.
    for (auto [g, w] : {std::pair{got.median, want.median}, std::pair{got.p95, want.p95}}) {
      const double bound = std::abs(w) < 1.024 ? 0 : std::abs(w) / 2048;
      EXPECT_NEAR(g, w, bound) << c.name;
    }
  }
  EXPECT_EQ(RunningSummary().summary().max, 0);
}

TEST(RunningSummary, ShiftMovesEveryFigure) {
  RunningSummary s;
  for (int64_t v : {259'200'000'010'000, 259'200'000'020'000, 259'200'000'090'000}) s.add(v);
  const Summary got = s.summary(-259'200'000'000'000);
  EXPECT_DOUBLE_EQ(got.max, 90);
  EXPECT_DOUBLE_EQ(got.mean, 40);
  EXPECT_NEAR(got.median, 20, 259'200'000'020.0 / 2048);
}

TEST(RunningSummary, CountsAboveLimits) {
  RunningSummary s;
  const std::vector<int64_t> values = spread(0, 700'000, 30'000, 5);
  for (int64_t v : values) s.add(v);
  const std::vector<std::pair<int64_t, int64_t>> limits = {
      // (limit, shift)
      {100'000, 0}, {200'000, 0}, {500'000, 0}, {100'000, 12'345}, {-1, 0}, {700'000, 0}};
  for (auto [limit, shift] : limits) {
    uint64_t exact = 0, near = 0;
    for (int64_t v : values) {
      exact += v + shift > limit;
      // Only a value in the limit's own bucket may count on the other side.
      near += std::abs(v + shift - limit) <= std::max<int64_t>(limit, 0) / 1024;
    }
    const uint64_t got = s.count_above(limit, shift);
    EXPECT_LE(got > exact ? got - exact : exact - got, near) << limit << " " << shift;
  }
  EXPECT_EQ(s.count_above(-1), values.size());
  EXPECT_EQ(s.count_above(700'000), 0u);
}

}  // namespace
