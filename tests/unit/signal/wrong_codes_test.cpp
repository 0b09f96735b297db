// Wrong codes counted per source and host on a clock of the test's own: five in a row pause that
// source for that host, then every further one, doubling; a network whose addresses guess together
// is paused together, but never an address that did not guess; a full table never lets a guesser
// go, whatever fills it, and what a record knew when it gave way stays with its host.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "wrong_codes.h"

using tav_signal::WrongCodes;
using Clock = WrongCodes::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1000h;
const std::string kOwner = "192.0.2.10";  // where the hosts of most cases registered from

Clock::time_point at(Clock::duration d) {
  return kT0 + d;
}

// `n` wrong codes at `t`; the pause the last one started.
Clock::duration wrong_n(WrongCodes& w, int n, const std::string& source, const std::string& id,
                        Clock::time_point t, const std::string& owner = kOwner) {
  Clock::duration pause{};
  for (int i = 0; i < n; ++i) pause = w.wrong(source, id, owner, t).pause;
  return pause;
}

bool held(const WrongCodes& w, const std::string& source, const std::string& id, Clock::time_point t) {
  return w.wait(source, id, t) > Clock::duration::zero();
}

}  // namespace

TEST(WrongCodes, FiveInARowThenEachPauseThatSourceForThatHostDoubling) {
  WrongCodes w;
  for (unsigned i = 1; i <= 4; ++i) {
    auto v = w.wrong("a", "111", kOwner, at(0s));
    EXPECT_EQ(v.in_a_row, i);
    EXPECT_EQ(v.pause, Clock::duration::zero());
  }
  EXPECT_FALSE(held(w, "a", "111", at(0s)));
  EXPECT_EQ(w.wrong("a", "111", kOwner, at(0s)).pause, Clock::duration(30s));
  EXPECT_EQ(w.wait("a", "111", at(10s)), Clock::duration(20s));
  // Nobody else: another source, or the same source with another host.
  EXPECT_FALSE(held(w, "b", "111", at(10s)));
  EXPECT_FALSE(held(w, "a", "222", at(10s)));
  EXPECT_FALSE(held(w, "a", "111", at(30s)));
  // After the first pause, every wrong code doubles it.
  Clock::time_point t = at(30s);
  for (auto want : {60s, 120s, 240s, 480s}) {
    EXPECT_EQ(w.wrong("a", "111", kOwner, t).pause, Clock::duration(want));
    t += want;
    EXPECT_TRUE(held(w, "a", "111", t - 1s));
    EXPECT_FALSE(held(w, "a", "111", t));
  }
}

TEST(WrongCodes, ARightCodeClearsTheSourceAndOnlyIt) {
  WrongCodes w;
  wrong_n(w, 5, "a", "111", at(0s));
  wrong_n(w, 5, "b", "111", at(0s));
  w.wrong("a", "111", kOwner, at(40s));
  w.right("a", "111");
  // A mistyping operator starts afresh: the first pause comes after five again, and lasts 30 s.
  EXPECT_EQ(w.wrong("a", "111", kOwner, at(41s)).in_a_row, 1u);
  EXPECT_EQ(wrong_n(w, 4, "a", "111", at(42s)), Clock::duration(30s));
  EXPECT_EQ(wrong_n(w, 1, "b", "111", at(42s)), Clock::duration(60s));
}

// Records outlive their pauses by a year, so that waiting does not make the doubling start over
// within a year of guessing; a record quiet for longer than that after its pause is forgotten.
TEST(WrongCodes, RecordsAreKeptLongAndThenForgotten) {
  WrongCodes w;
  wrong_n(w, 5, "a", "111", at(0s));
  w.sweep(at(24h * 300));
  EXPECT_GT(w.records(), 0u);
  EXPECT_EQ(wrong_n(w, 1, "a", "111", at(24h * 300)), Clock::duration(60s));
  // Quiet for a year counted from the end of the pause, not from the last wrong code.
  w.sweep(at(24h * 300) + WrongCodes::kMemory);
  EXPECT_GT(w.records(), 0u);
  w.sweep(at(24h * 300 + 60s) + WrongCodes::kMemory);
  EXPECT_EQ(w.records(), 0u);
  EXPECT_EQ(wrong_n(w, 5, "a", "111", at(24h * 300 + 60s) + WrongCodes::kMemory), Clock::duration(30s));
}

// Whatever the table holds and whoever fills it, a guesser at an ordinary host is paused by its
// sixth wrong code, an address that never guessed is never held back, and what is out of its pause
// gives way before what is in it.
TEST(WrongCodes, FullTablesFailClosedForTheGuesserOnly) {
  const WrongCodes::Limits small{.max_records = 200, .network_guessers = 4};
  // Hosts that call every knock wrong: `hosts` of them per owner network, `owners` networks, each
  // host knocked from 50 addresses of a network of its own.
  auto hostile = [](WrongCodes& w, int owners, int hosts, Clock::time_point t) {
    for (int o = 0; o < owners; ++o)
      for (int h = 0; h < hosts; ++h)
        for (int s = 0; s < 50; ++s)
          w.wrong(fmt::format("100.{}.{}.{}", o, h, s), fmt::format("9{:02}{:02}", o, h),
                  fmt::format("198.18.{}.1", o), t);
  };
  struct Case {
    const char* what;
    std::function<void(WrongCodes&)> before;
    int free_codes;  // before its first pause
  } cases[] = {
      {"an empty table", [](WrongCodes&) {}, 5},
      {"filled by one owner's hosts", [&](WrongCodes& w) { hostile(w, 1, 20, at(0s)); }, 5},
      {"filled by many owners' hosts", [&](WrongCodes& w) { hostile(w, 40, 1, at(0s)); }, 5},
      // Each new one went on from the wrong codes in a row of those whose records gave way
      // before it: by now a new one is paused by its first.
      {"filled by many addresses at the host itself",
       [](WrongCodes& w) {
         for (int s = 0; s < 400; ++s)
           w.wrong(fmt::format("10.{}.{}.1", s / 200, s % 200), "111", kOwner, at(0s));
       },
       1},
      // Their records gave way, but the host remembers that its guessers were paused: a new one
      // starts where they stood.
      {"the host's own records paused long ago, the table full of its guessers",
       [](WrongCodes& w) {
         for (int s = 0; s < 60; ++s) wrong_n(w, 5, fmt::format("172.16.{}.1", s), "111", at(0s));
         for (int s = 0; s < 300; ++s)
           w.wrong(fmt::format("10.{}.{}.1", s / 200, s % 200), "111", kOwner, at(1h));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w(small);
    c.before(w);
    EXPECT_LE(w.records(), small.max_records);
    const auto t = at(2h);
    EXPECT_FALSE(held(w, "203.0.113.7", "111", t));
    for (int i = 1; i <= c.free_codes; ++i) {
      EXPECT_FALSE(held(w, "203.0.113.7", "111", t)) << i;
      w.wrong("203.0.113.7", "111", kOwner, t);
    }
    EXPECT_TRUE(held(w, "203.0.113.7", "111", t + 29s));
    // Hosts of another owner are filling the table meanwhile. The guesser stays paused, or its
    // record gave way to records paused for longer, and then its next code pauses it as long as
    // its record would have.
    hostile(w, 2, 10, t + 1s);
    if (!held(w, "203.0.113.7", "111", t + 29s)) {
      const auto again = w.wrong("203.0.113.7", "111", kOwner, t + 2s).pause;
      EXPECT_GE(again, c.free_codes == 5 ? Clock::duration(60s) : Clock::duration(120s));
    }
    EXPECT_LE(w.records(), small.max_records);
    // Its neighbour, which never guessed, is never held back.
    EXPECT_FALSE(held(w, "203.0.113.8", "111", t + 1s));
  }
}

// Once several addresses of one network guess at a host, the network counts together: its
// addresses that guessed wait with it, a fresh one from its first wrong code, and the rest of the
// network, and every other network, are never held back.
TEST(WrongCodes, ANetworkOfGuessersIsPausedTogetherButNeverItsOthers) {
  WrongCodes w;
  // Four addresses of one /24, five wrong codes each: each is paused on its own; from the fourth on
  // the network's wrong codes count, and its fifth pauses the network.
  Clock::duration network{};
  for (int a = 1; a <= 4; ++a)
    for (int i = 0; i < 5; ++i)
      network = std::max(network, w.wrong(fmt::format("192.0.2.{}", a), "111", kOwner, at(0s)).network_pause);
  EXPECT_EQ(network, Clock::duration(30s));
  // A fresh address of that network gets one wrong code and waits with the network.
  EXPECT_FALSE(held(w, "192.0.2.77", "111", at(1s)));
  w.wrong("192.0.2.77", "111", kOwner, at(1s));
  EXPECT_TRUE(held(w, "192.0.2.77", "111", at(2s)));
  EXPECT_TRUE(w.network_waits("192.0.2.77", "111", at(2s)));
  // Its wrong code was the network's next: the network's second pause holds every guesser of it.
  EXPECT_TRUE(w.network_waits("192.0.2.1", "111", at(2s)));
  EXPECT_EQ(w.wait("192.0.2.1", "111", at(2s)), Clock::duration(30s + 60s - 2s));
  // Never: an address of the network that did not guess, the network at another host, another
  // network; IPv6 networks (/48) the same way.
  EXPECT_FALSE(held(w, "192.0.2.78", "111", at(2s)));
  EXPECT_FALSE(held(w, "192.0.2.77", "222", at(2s)));
  EXPECT_FALSE(held(w, "198.51.100.1", "111", at(2s)));
  for (int a = 1; a <= 4; ++a) wrong_n(w, 2, fmt::format("2001:db8:1:{}::/64", a), "111", at(3s));
  wrong_n(w, 3, "2001:db8:1:ffff::/64", "111", at(3s));
  EXPECT_TRUE(held(w, "2001:db8:1:ffff::/64", "111", at(4s)));
  EXPECT_FALSE(held(w, "2001:db8:1:fffe::/64", "111", at(4s)));
  EXPECT_FALSE(held(w, "2001:db8:2::/64", "111", at(4s)));
}

// Paused records outlive a restart, also those written in the older form (by name); the older
// shared record pauses nobody now.
TEST(WrongCodes, PausedRecordsAreSavedAndRestored) {
  WrongCodes w;
  wrong_n(w, 5, "192.0.2.1", "111", at(0s));
  w.wrong("192.0.2.2", "111", kOwner, at(0s));  // never paused: not worth a line
  const int64_t unix_now = 1'800'000'000;
  auto saved = w.paused(at(1s), unix_now);
  EXPECT_EQ(saved.size(), 1u);
  saved.push_back({"222", 's', "198.51.100.1", 0, 1, unix_now + 100, unix_now});
  saved.push_back({"222", '*', "*", 0, 3, unix_now + 100, unix_now});

  WrongCodes again;
  const auto later = at(10h);  // another run: another clock
  for (const auto& s : saved) again.restore(s, later, unix_now + 1);
  EXPECT_EQ(again.wait("192.0.2.1", "111", later), Clock::duration(28s));
  EXPECT_FALSE(held(again, "192.0.2.2", "111", later));
  EXPECT_EQ(again.wait("198.51.100.1", "222", later), Clock::duration(99s));
  EXPECT_FALSE(held(again, "198.51.100.2", "222", later));
  // The doubling goes on where it was.
  EXPECT_EQ(wrong_n(again, 1, "192.0.2.1", "111", later + 30s), Clock::duration(60s));
}

// What the README's table of odds counts on (scripts/guess-odds derives it from the same limits):
// one address that guesses whenever it may gets 16 wrong codes a day and 25 a year at one host; a
// /24 whose 256 addresses all do gets no more than the script's bound for it, 317 a day and 353 a
// year.
TEST(WrongCodes, WhatGuessersGetInADayAndAYear) {
  struct Case {
    const char* what;
    int addresses;
    Clock::duration over;
    int most;
    bool exact;
  } cases[] = {
      {"one address, a day", 1, 24h, 16, true},
      {"one address, a year", 1, WrongCodes::kMemory, 25, true},
      {"a /24, a day", 256, 24h, 317, false},
      {"a /24, a year", 256, WrongCodes::kMemory, 353, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w;
    int tried = 0;
    for (Clock::time_point now = at(0s);;) {
      // The address the server lets guess first, and when.
      Clock::time_point next = Clock::time_point::max();
      std::string who;
      for (int a = 0; a < c.addresses; ++a) {
        const std::string source = fmt::format("198.51.100.{}", a);
        const Clock::time_point t = now + w.wait(source, "111", now);
        if (t < next) {
          next = t;
          who = source;
        }
      }
      if (next > at(c.over)) break;
      now = next;
      w.wrong(who, "111", kOwner, now);
      ++tried;
    }
    if (c.exact) {
      EXPECT_EQ(tried, c.most);
    } else {
      EXPECT_LE(tried, c.most);
      EXPECT_GT(tried, c.addresses);  // every address's first code, at least
    }
  }
}

// Churn elsewhere, in every form found to hurt most, against guessers at one host that guess
// whenever they may: each guesser gets exactly what it gets with nobody else about, and the host's
// records are never the ones to go while others are out of their pause.
TEST(WrongCodes, ChurnElsewhereGivesAGuesserNothing) {
  const WrongCodes::Limits small{.max_records = 400, .network_guessers = 4};
  constexpr int kGuessers = 60;  // from as many /24s: their records outnumber any other host's
  // One knock elsewhere a second, as the strategy puts it: `i` counts them.
  struct Case {
    const char* what;
    std::function<void(WrongCodes&, int i, Clock::time_point)> knock;
  } cases[] = {
      {"nobody else", nullptr},
      {"one owner's hosts, a new address each",
       [](WrongCodes& w, int i, Clock::time_point t) {
         w.wrong(fmt::format("100.64.{}.{}", i / 250 % 250, i % 250), fmt::format("9{:03}", i % 20),
                 "198.18.0.1", t);
       }},
      {"many owners' hosts",
       [](WrongCodes& w, int i, Clock::time_point t) {
         w.wrong(fmt::format("100.65.{}.{}", i / 250 % 250, i % 250), fmt::format("8{:04}", i % 997),
                 fmt::format("198.19.{}.1", i % 200), t);
       }},
      {"the target's own owner, hosts beside it",
       [](WrongCodes& w, int i, Clock::time_point t) {
         w.wrong(fmt::format("100.66.{}.{}", i / 250 % 250, i % 250), fmt::format("7{:03}", i % 50), kOwner,
                 t);
       }},
      {"a /24 pushing its network's pauses up at hosts of its own",
       [](WrongCodes& w, int i, Clock::time_point t) {
         w.wrong(fmt::format("100.67.{}.{}", i / 250 % 4, i % 250), fmt::format("6{:03}", i / 1000 % 100),
                 "198.20.0.1", t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w(small);
    std::vector<Clock::time_point> next(kGuessers, at(0s));
    std::vector<int> tried(kGuessers, 0);
    int knocks = 0;
    for (auto t = at(0s); t < at(6h); t += 1s) {
      for (int g = 0; g < kGuessers; ++g) {
        const std::string source = fmt::format("203.{}.{}.9", g / 200, g % 200);
        if (next[g] > t) continue;
        w.wrong(source, "111", kOwner, t);
        ++tried[g];
        next[g] = t + std::max<Clock::duration>(w.wait(source, "111", t), 1s);
      }
      if (c.knock) c.knock(w, knocks++, t);
      ASSERT_LE(w.records(), small.max_records);
    }
    // 5 at once, then one at the end of each pause, 30 s doubling: 9 more within 6 h.
    for (int g = 0; g < kGuessers; ++g) EXPECT_EQ(tried[g], 5 + 9) << g;
  }
}

// When everything held is in its pause and more must fit, the record whose pause ends first gives
// way; what it knew stays with its host. The guesser, and any source new to that host, may try a
// code (so that an operator who brings the right one gets in), and its first wrong code pauses it
// as long as the guesser's next would have; an address that sends none is never held back.
TEST(WrongCodes, WhatGaveWayStaysWithItsHost) {
  WrongCodes w(WrongCodes::Limits{.max_records = 8, .network_guessers = 4});
  const std::string guesser = "203.0.113.7";
  wrong_n(w, 5, guesser, "111", at(0s));  // paused until 30 s; its next code pauses it 60 s
  // Six guessers at another host, paused until 60 s (as restored after a restart).
  const int64_t unix_now = 1'800'000'000;
  for (int i = 0; i < 6; ++i)
    w.restore({"330", 's', fmt::format("198.51.100.{}", i), 0, 1, unix_now + 59, unix_now}, at(1s), unix_now);
  // One more guesser, at yet another host, needs room.
  w.wrong("198.51.100.99", "444", kOwner, at(1s));
  EXPECT_LE(w.records(), 8u);
  int still = 0;
  for (int i = 0; i < 6; ++i) still += held(w, fmt::format("198.51.100.{}", i), "330", at(2s));
  EXPECT_EQ(still, 4) << "the guesser's record, ending first, should have gone first";
  EXPECT_FALSE(held(w, guesser, "111", at(2s))) << "its record should have given way";
  // The host's memory outlives a restart.
  WrongCodes again;
  for (const auto& saved : w.paused(at(2s), unix_now)) again.restore(saved, at(2s), unix_now);
  EXPECT_EQ(again.wrong("192.0.2.99", "111", kOwner, at(2s)).pause, Clock::duration(60s));
  struct Case {
    const char* what;
    std::string source;
  } cases[] = {{"the guesser back", guesser}, {"a source new to the host", "192.0.2.200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(held(w, c.source, "111", at(2s)));
    EXPECT_EQ(w.wrong(c.source, "111", kOwner, at(2s)).pause, Clock::duration(60s));
    EXPECT_TRUE(held(w, c.source, "111", at(61s)));
  }
  // The right code clears whoever brings it, and its neighbour that sent none was never held.
  w.right("192.0.2.200", "111");
  EXPECT_FALSE(held(w, "192.0.2.200", "111", at(3s)));
  EXPECT_FALSE(held(w, "192.0.2.201", "111", at(3s)));
}
