// Guesses awaiting a verdict after their guesser left, on a clock of the test's own: each is
// taken once by the host that decides it, in time; when one must give way (its source holds too
// many, or all are taken: then the network holding the most), it is handed back to be counted,
// never dropped.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "late_verdicts.h"

using tav_signal::LateVerdicts;
using Clock = LateVerdicts::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

LateVerdicts::Guess guess(const std::string& source) {
  return {source, "111", "192.0.2.10"};
}

std::vector<std::string> sources(const std::vector<LateVerdicts::Guess>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.source);
  return out;
}

}  // namespace

TEST(LateVerdicts, EachIsTakenOnceByItsHostInTime) {
  LateVerdicts late;
  EXPECT_TRUE(late.add("s1", guess("a"), kT0).empty());
  EXPECT_TRUE(late.add("s2", guess("a"), kT0).empty());
  EXPECT_FALSE(late.take("s1", "222", kT0 + 1s));  // another host cannot decide it
  auto g = late.take("s1", "111", kT0 + 1s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->source, "a");
  EXPECT_EQ(g->owner, "192.0.2.10");
  EXPECT_FALSE(late.take("s1", "111", kT0 + 1s));
  EXPECT_FALSE(late.take("s2", "111", kT0 + LateVerdicts::kKeep));  // too late
  EXPECT_EQ(late.size(), 0u);
}

TEST(LateVerdicts, WhatGivesWayIsHandedBackToBeCounted) {
  struct Case {
    const char* what;
    LateVerdicts::Limits limits;
    std::vector<std::string> adds;      // sources, one guess each, in order
    std::vector<std::string> gave_way;  // what the adds handed back, over all
    size_t kept;
  } cases[] = {
      {"within the bounds", {8, 3}, {"a", "a", "b", "a"}, {}, 4},
      {"one source beyond its share: its own oldest", {8, 3}, {"a", "b", "a", "a", "a", "a"}, {"a", "a"}, 4},
      {"all taken, one each: the oldest of all", {3, 3}, {"a", "b", "c", "d", "e"}, {"a", "b"}, 3},
      // A flood from one network, however many of its addresses, never costs another network's try.
      {"all taken: the /24 holding the most pays",
       {4, 3},
       {"192.0.2.7", "198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"},
       {"198.51.100.1", "198.51.100.2"},
       4},
      {"all taken: the /48 holding the most pays",
       {4, 3},
       {"2001:db8:1:1::/64", "2001:db8:2:1::/64", "2001:db8:2:2::/64", "2001:db8:2:3::/64",
        "2001:db8:2:4::/64"},
       {"2001:db8:2:1::/64"},
       4},
      {"all taken: of networks holding as many, the one whose oldest waits longest",
       {5, 3},
       {"192.0.2.7", "198.51.100.1", "203.0.113.1", "198.51.100.2", "203.0.113.2", "100.64.0.1",
        "100.64.1.1"},
       {"198.51.100.1", "203.0.113.1"},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LateVerdicts late(c.limits);
    std::vector<std::string> gave_way;
    int n = 0;
    for (const auto& s : c.adds)
      for (auto& g : late.add(fmt::format("sid{}", ++n), guess(s), kT0 + n * 1ms))
        gave_way.push_back(g.source);
    EXPECT_EQ(gave_way, c.gave_way);
    EXPECT_EQ(late.size(), c.kept);
  }
  // Taken or expired ones neither count against a bound nor come back.
  LateVerdicts late({4, 2});
  ASSERT_TRUE(late.add("x1", guess("a"), kT0).empty());
  ASSERT_TRUE(late.take("x1", "111", kT0));
  ASSERT_TRUE(late.add("x2", guess("a"), kT0).empty());
  EXPECT_TRUE(late.add("x3", guess("a"), kT0).empty());
  EXPECT_TRUE(late.add("x4", guess("a"), kT0 + LateVerdicts::kKeep).empty());
  EXPECT_TRUE(late.add("x5", guess("a"), kT0 + LateVerdicts::kKeep).empty());
  EXPECT_EQ(sources(late.add("x6", guess("a"), kT0 + LateVerdicts::kKeep)), std::vector<std::string>{"a"});
}
