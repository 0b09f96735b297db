// Wrong codes counted per source and host on a clock of the test's own: five in a row pause that
// source for that host, doubling; nobody else is paused; records are bounded per host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "wrong_codes.h"

using tav_signal::WrongCodes;
using Clock = WrongCodes::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

Clock::time_point at(Clock::duration d) {
  return kT0 + d;
}

// Five wrong codes at `t`; the pause the fifth started.
Clock::duration five_wrong(WrongCodes& w, const std::string& source, const std::string& id,
                           Clock::time_point t) {
  Clock::duration pause{};
  for (int i = 0; i < 5; ++i) pause = w.wrong(source, id, t).pause;
  return pause;
}

}  // namespace

TEST(WrongCodes, FiveInARowPauseThatSourceForThatHostDoubling) {
  WrongCodes w;
  for (unsigned i = 1; i <= 4; ++i) {
    auto v = w.wrong("a", "111", at(0s));
    EXPECT_EQ(v.in_a_row, i);
    EXPECT_EQ(v.pause, Clock::duration::zero());
  }
  EXPECT_EQ(w.wait("a", "111", at(0s)), Clock::duration::zero());
  EXPECT_EQ(w.wrong("a", "111", at(0s)).pause, Clock::duration(30s));
  EXPECT_EQ(w.wait("a", "111", at(10s)), Clock::duration(20s));
  // Nobody else: another source, or the same source with another host.
  EXPECT_EQ(w.wait("b", "111", at(10s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("a", "222", at(10s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("a", "111", at(30s)), Clock::duration::zero());
  // Each further five wrong codes double the pause.
  Clock::time_point t = at(30s);
  for (auto want : {60s, 120s, 240s, 480s}) {
    EXPECT_EQ(five_wrong(w, "a", "111", t), Clock::duration(want));
    t += want;
    EXPECT_GT(w.wait("a", "111", t - 1s), Clock::duration::zero());
    EXPECT_EQ(w.wait("a", "111", t), Clock::duration::zero());
  }
}

TEST(WrongCodes, ARightCodeClearsTheSourceAndOnlyIt) {
  WrongCodes w;
  five_wrong(w, "a", "111", at(0s));
  five_wrong(w, "b", "111", at(0s));
  for (int i = 0; i < 4; ++i) w.wrong("a", "111", at(40s));
  w.right("a", "111");
  // A mistyping operator starts afresh: two wrong and then in.
  EXPECT_EQ(w.wrong("a", "111", at(41s)).in_a_row, 1u);
  for (int i = 0; i < 3; ++i) w.wrong("a", "111", at(42s));
  EXPECT_EQ(w.wrong("a", "111", at(42s)).pause, Clock::duration(30s));  // the doubling started over
  EXPECT_EQ(five_wrong(w, "b", "111", at(42s)), Clock::duration(60s));
}

// Records outlive their pauses by a year, so that waiting does not make the doubling start over
// within a year of guessing; a record quiet for longer than that after its pause is forgotten.
TEST(WrongCodes, RecordsAreKeptLongAndThenForgotten) {
  WrongCodes w;
  five_wrong(w, "a", "111", at(0s));
  w.sweep(at(24h * 300));
  EXPECT_EQ(w.records(), 1u);
  EXPECT_EQ(five_wrong(w, "a", "111", at(24h * 300)), Clock::duration(60s));
  // Quiet for a year counted from the end of the pause, not from the last wrong code.
  w.sweep(at(24h * 300) + WrongCodes::kMemory);
  EXPECT_EQ(w.records(), 1u);
  w.sweep(at(24h * 300 + 60s) + WrongCodes::kMemory);
  EXPECT_EQ(w.records(), 0u);
  EXPECT_EQ(five_wrong(w, "a", "111", at(24h * 300 + 60s) + WrongCodes::kMemory), Clock::duration(30s));
}

// Beyond the cap of one host, further sources count by their network: guessers in one network are
// paused together, an operator from another network is not; beyond the cap of networks the rest
// share one record. Sources already known keep their own records throughout.
TEST(WrongCodes, SourcesBeyondTheCapCountByNetwork) {
  WrongCodes w;
  for (size_t i = 0; i < WrongCodes::kSourcesPerHost; ++i)
    w.wrong(fmt::format("10.{}.{}.1", i / 256, i % 256), "111", at(0s));
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(w.wrong(fmt::format("192.0.2.{}", i), "111", at(1s)).in_a_row, unsigned(i + 1));
  EXPECT_EQ(w.wrong("192.0.2.200", "111", at(1s)).pause, Clock::duration(30s));
  EXPECT_GT(w.wait("192.0.2.99", "111", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("198.51.100.7", "111", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("10.0.0.1", "111", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("192.0.2.99", "222", at(2s)), Clock::duration::zero());
  // IPv6 sources (counted by their /64) go by their /48.
  for (int i = 0; i < 5; ++i) w.wrong(fmt::format("2001:db8:1:{}::/64", i), "111", at(3s));
  EXPECT_GT(w.wait("2001:db8:1:ffff::/64", "111", at(4s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("2001:db8:2::/64", "111", at(4s)), Clock::duration::zero());
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost + 2);

  for (size_t i = 2; i < WrongCodes::kNetworksPerHost; ++i)
    w.wrong(fmt::format("172.{}.{}.1", 16 + i / 256, i % 256), "111", at(5s));
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost + WrongCodes::kNetworksPerHost);
  five_wrong(w, "203.0.113.1", "111", at(6s));
  EXPECT_GT(w.wait("198.18.0.1", "111", at(7s)), Clock::duration::zero());
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost + WrongCodes::kNetworksPerHost + 1);
}
