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

// Records outlive their pauses by a long time, so that waiting does not make the doubling start
// over; a record whose last wrong code is older than that is forgotten.
TEST(WrongCodes, RecordsAreKeptLongAndThenForgotten) {
  WrongCodes w;
  five_wrong(w, "a", "111", at(0s));
  w.sweep(at(24h));
  EXPECT_EQ(w.records(), 1u);
  EXPECT_EQ(five_wrong(w, "a", "111", at(24h)), Clock::duration(60s));
  w.sweep(at(24h) + WrongCodes::kMemory);
  EXPECT_EQ(w.records(), 0u);
  EXPECT_EQ(five_wrong(w, "a", "111", at(24h) + WrongCodes::kMemory), Clock::duration(30s));
}

// Beyond the cap of one host, further sources share one record: they count, and are paused,
// together; sources already known keep their own.
TEST(WrongCodes, SourcesBeyondTheCapShareOneRecord) {
  WrongCodes w;
  for (size_t i = 0; i < WrongCodes::kSourcesPerHost; ++i) w.wrong(fmt::format("s{}", i), "111", at(0s));
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(w.wrong(fmt::format("new{}", i), "111", at(1s)).in_a_row, unsigned(i + 1));
  EXPECT_EQ(w.wrong("new4", "111", at(1s)).pause, Clock::duration(30s));
  EXPECT_GT(w.wait("never-seen", "111", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("s0", "111", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.wait("never-seen", "222", at(2s)), Clock::duration::zero());
  EXPECT_EQ(w.records(), WrongCodes::kSourcesPerHost + 1);
}
