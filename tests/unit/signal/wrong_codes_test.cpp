// Wrong codes counted per source and host on a clock of the test's own: five in a row pause that
// source for that host, then every further one, doubling; a network whose addresses guess together
// is paused together, but never an address that did not guess, and one that mistyped once waits
// for it a day at most; a full table folds records without losing what they knew or touching
// another network, and every kind of record outlives a restart.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "bindings.h"
#include "store_format.h"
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
// fifth wrong code and stays paused while others fill the table, and an address that never guessed
// is never held back.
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
  } cases[] = {
      {"an empty table", [](WrongCodes&) {}},
      {"filled by one owner's hosts", [&](WrongCodes& w) { hostile(w, 1, 20, at(0s)); }},
      {"filled by many owners' hosts", [&](WrongCodes& w) { hostile(w, 40, 1, at(0s)); }},
      {"filled by many addresses at the host itself",
       [](WrongCodes& w) {
         for (int s = 0; s < 400; ++s)
           w.wrong(fmt::format("10.{}.{}.1", s / 200, s % 200), "111", kOwner, at(0s));
       }},
      {"the host's own records paused long ago, the table full of its guessers",
       [](WrongCodes& w) {
         for (int s = 0; s < 60; ++s) wrong_n(w, 5, fmt::format("172.16.{}.1", s), "111", at(0s));
         for (int s = 0; s < 300; ++s)
           w.wrong(fmt::format("10.{}.{}.1", s / 200, s % 200), "111", kOwner, at(1h));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w(small);
    c.before(w);
    EXPECT_LE(w.records(), small.max_records);
    const auto t = at(2h);
    EXPECT_FALSE(held(w, "203.0.113.7", "111", t));
    for (unsigned i = 1; i <= WrongCodes::kInARow; ++i) {
      EXPECT_FALSE(held(w, "203.0.113.7", "111", t)) << i;
      w.wrong("203.0.113.7", "111", kOwner, t);
    }
    EXPECT_TRUE(held(w, "203.0.113.7", "111", t + 29s));
    // Hosts of another owner are filling the table meanwhile: the guesser stays paused.
    hostile(w, 2, 10, t + 1s);
    EXPECT_TRUE(held(w, "203.0.113.7", "111", t + 29s));
    EXPECT_EQ(w.wrong("203.0.113.7", "111", kOwner, t + 30s).pause, Clock::duration(60s));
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
  // Its wrong code was the network's next: the network's second pause, from that code, holds every
  // guesser of it.
  EXPECT_TRUE(w.network_waits("192.0.2.1", "111", at(2s)));
  EXPECT_EQ(w.wait("192.0.2.1", "111", at(2s)), Clock::duration(1s + 60s - 2s));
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
  w.wrong("192.0.2.2", "111", kOwner, at(0s));  // never paused, yet its wrong code counts on
  const int64_t unix_now = 1'800'000'000;
  auto saved = w.paused(at(1s), unix_now);
  EXPECT_EQ(saved.size(), 3u);  // both addresses and their network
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
// /24 whose 256 addresses all do gets no more than the script's bound for it, 570 a day and 606 a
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
      {"a /24, a day", 256, 24h, 570, false},
      {"a /24, a year", 256, WrongCodes::kMemory, 606, false},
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

namespace {

const Clock::duration kLongest = WrongCodes::kFirstPause * (1 << WrongCodes::kMaxDoublings);

// `n` addresses of one network (`form` names the a-th, from 1) each send one wrong code to `id`
// at `t`: from the fourth on, the network's wrong codes count together and pause it.
void network_guesses(WrongCodes& w, const char* form, int n, const std::string& id, Clock::time_point t) {
  for (int a = 1; a <= n; ++a) w.wrong(fmt::format(fmt::runtime(form), a), id, kOwner, t);
}

}  // namespace

// What one typo costs an operator who never guessed at the host: nothing when its network never
// guessed there, at most a day when it did (an office or a carrier's NAT shared with a guesser),
// after which its next wrong code waits the network's whole pause. Never more than the longest
// pause, however many addresses pushed the network's pause up.
TEST(WrongCodes, ATypoCostsLittleWhateverStrangersDid) {
  struct Case {
    const char* what;
    const char* guessers;  // the form of their addresses
    int n;
    const char* op;  // the operator's address
    Clock::duration most;
  } cases[] = {
      {"nobody guessed", "198.51.100.{}", 0, "198.51.100.200", 0s},
      {"another /24 pushed to its longest pause", "198.51.100.{}", 60, "203.0.113.200", 0s},
      {"its own /24 guessed, too few to count together", "198.51.100.{}", 3, "198.51.100.200", 0s},
      {"its own /24 pushed to its longest pause", "198.51.100.{}", 60, "198.51.100.200",
       WrongCodes::kTypoWait},
      {"its own /48, 3,000 times over", "2001:db8:7:{:x}::/64", 3000, "2001:db8:7:ff00::/64",
       WrongCodes::kTypoWait},
      {"its own /48 pushed to its longest pause", "2001:db8:7:{:x}::/64", 60, "2001:db8:7:ff00::/64",
       WrongCodes::kTypoWait},
      {"another /48", "2001:db8:7:{:x}::/64", 60, "2001:db8:8::/64", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w;
    network_guesses(w, c.guessers, c.n, "111", at(0s));
    if (c.n > 0) {
      EXPECT_LE(w.wait(fmt::format(fmt::runtime(c.guessers), 1), "111", at(0s)), kLongest);
    }
    // Its first code is judged; wrong, it waits at most `most`, and a right code clears it.
    EXPECT_FALSE(held(w, c.op, "111", at(10s)));
    w.wrong(c.op, "111", kOwner, at(10s));
    const auto wait = w.wait(c.op, "111", at(10s));
    EXPECT_LE(wait, c.most);
    EXPECT_EQ(wait > 0s, c.most > 0s);
    if (c.most == 0s) continue;
    // A day on, its next wrong code is no typo: it waits with the network.
    EXPECT_FALSE(held(w, c.op, "111", at(10s) + c.most));
    w.wrong(c.op, "111", kOwner, at(10s) + c.most);
    EXPECT_GT(w.wait(c.op, "111", at(10s) + c.most), 300 * 24h);
  }
}

// A pause runs from the wrong code that starts it: pauses of a source or a network never add up,
// whatever adds to them and however long.
TEST(WrongCodes, PausesNeverAddUp) {
  struct Case {
    const char* what;
    // Guesses at host 111; the time of the last wrong code.
    std::function<Clock::time_point(WrongCodes&)> guess;
    const char* source;  // asked then
  } cases[] = {
      {"an address that guesses whenever it may, for two years",
       [](WrongCodes& w) {
         auto t = at(0s);
         for (;;) {
           w.wrong("192.0.2.1", "111", kOwner, t);
           const auto next = t + std::max<Clock::duration>(1s, w.wait("192.0.2.1", "111", t));
           if (next > at(2 * WrongCodes::kMemory)) return t;
           t = next;
         }
       },
       "192.0.2.1"},
      // The first of them sent more than one: it waits the network's whole pause.
      {"30 fresh addresses of a /24 at once",
       [](WrongCodes& w) {
         wrong_n(w, 2, "192.0.2.1", "111", at(0s));
         network_guesses(w, "192.0.2.{}", 30, "111", at(0s));
         return at(0s);
       },
       "192.0.2.1"},
      {"a fresh /64 of a /48 an hour, for a year",
       [](WrongCodes& w) {
         wrong_n(w, 2, "2001:db8:1:1::/64", "111", at(0s));
         for (int i = 0; i < 24 * 365; ++i)
           w.wrong(fmt::format("2001:db8:1:{:x}::/64", i + 2), "111", kOwner, at(i * 1h));
         return at((24 * 365 - 1) * 1h);
       },
       "2001:db8:1:1::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w;
    const auto last = c.guess(w);
    EXPECT_GT(w.wait(c.source, "111", last), 0s);
    EXPECT_LE(w.wait(c.source, "111", last), kLongest);
  }
}

// When the table is full, the network that holds the most records folds its own, and what it knew
// stays: its guesser stays paused and goes on doubling, its addresses that never guessed at the
// host are still judged, and another network's operator mistyping once is never held back.
TEST(WrongCodes, FoldingLosesNothingAndNeverTouchesAnotherNetwork) {
  const WrongCodes::Limits small{.max_records = 64, .network_guessers = 4};
  struct Case {
    const char* what;
    const char* guesser;    // paused at host 111, then its network fills the table elsewhere
    const char* fills;      // the form of the addresses of its network that do
    int hosts;              // at that many hosts of its own
    const char* neighbour;  // of its network, never guessed at 111 (empty: its map is hashed)
  } cases[] = {
      {"an IPv4 /24 at hosts of its own", "203.0.113.7", "203.0.113.{}", 200, "203.0.113.8"},
      {"an IPv4 /24 at one host of its own", "203.0.113.7", "203.0.113.{}", 1, "203.0.113.8"},
      {"IPv6 /64s of the guesser's /48", "2001:db8:5:1::/64", "2001:db8:5:{:x}::/64", 200, ""},
      // Every network ends up holding one record: wide networks fold.
      {"a /24 each, in one /16", "203.0.113.7", "100.64.{}.1", 200, "203.0.113.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w(small);
    wrong_n(w, 5, c.guesser, "111", at(0s));  // paused 30 s; its next wrong code pauses it 60 s
    // Its network's other addresses (never the guesser's own) fill the table elsewhere, 300 times.
    for (int i = 0; i < 300; ++i)
      w.wrong(fmt::format(fmt::runtime(c.fills), 10 + i % 240), fmt::format("9{:03}", i % c.hosts), kOwner,
              at(1s));
    EXPECT_LE(w.records(), small.max_records);
    // Paused as it was; its next wrong code pauses it at least as long as it would have (longer
    // when its network's other wrong codes folded in with it).
    EXPECT_TRUE(held(w, c.guesser, "111", at(29s)));
    const auto free = w.wait(c.guesser, "111", at(29s)) + 29s;
    EXPECT_GE(w.wrong(c.guesser, "111", kOwner, at(0s) + free).pause, Clock::duration(60s));
    if (*c.neighbour) {
      EXPECT_FALSE(held(w, c.neighbour, "111", at(0s) + free));
    }
    for (const char* other : {"198.51.100.9", "2001:db8:9::/64"}) {
      EXPECT_FALSE(held(w, other, "111", at(0s) + free));
      w.wrong(other, "111", kOwner, at(0s) + free);
      EXPECT_FALSE(held(w, other, "111", at(0s) + free)) << other;
    }
  }
}

// Every kind of record outlives a restart through the state file's lines, as does the journal's
// clearing of one; lines of the older forms are read too.
TEST(WrongCodes, EveryKindOfRecordOutlivesARestart) {
  const int64_t unix_now = 1'800'000'000;
  const auto now = at(10s);
  const auto later = at(10h);  // another run: another clock
  const auto reread = [&](const std::string& text, WrongCodes& into) {
    tav_signal::Bindings b(tav_signal::Bindings::Limits{});
    const auto count =
        tav_signal::read_store_text(text, tav_signal::ReadAs::Journal, b, into, later, unix_now + 1);
    EXPECT_EQ(count.bad, 0u) << text;
  };
  struct Case {
    const char* what;
    std::function<void(WrongCodes&)> make;
    std::vector<std::string> sources;  // asked at host 111, as before the restart
  } cases[] = {
      {"an address and a network",
       [](WrongCodes& w) {
         wrong_n(w, 6, "192.0.2.1", "111", at(0s));
         network_guesses(w, "198.51.100.{}", 12, "111", at(0s));
       },
       {"192.0.2.1", "192.0.2.2", "198.51.100.1", "198.51.100.12", "198.51.100.13"}},
      {"addresses and networks folded",
       [](WrongCodes& w) {
         wrong_n(w, 5, "203.0.113.7", "111", at(0s));
         network_guesses(w, "2001:db8:5:{:x}::/64", 10, "111", at(0s));
         for (int i = 1; i <= 300; ++i)
           w.wrong(fmt::format("203.0.113.{}", i % 250), fmt::format("9{:03}", i), kOwner, at(1s));
         for (int i = 1; i <= 300; ++i)
           w.wrong(fmt::format("2001:db8:5:{:x}::/64", 20 + i), fmt::format("8{:03}", i), kOwner, at(1s));
       },
       {"203.0.113.7", "203.0.113.251", "2001:db8:5:1::/64", "198.51.100.1"}},
      {"networks' records folded into their wide networks'",
       [](WrongCodes& w) {
         wrong_n(w, 5, "203.0.113.7", "111", at(0s));
         for (int i = 1; i <= 300; ++i)
           w.wrong(fmt::format("100.64.{}.1", i), fmt::format("9{:03}", i), kOwner, at(1s));
       },
       {"203.0.113.7", "100.64.3.1", "198.51.100.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WrongCodes w(WrongCodes::Limits{.max_records = 64, .network_guessers = 4});
    c.make(w);
    WrongCodes again;
    reread(tav_signal::pause_text(w.paused(now, unix_now)), again);
    for (const auto& source : c.sources) {
      SCOPED_TRACE(source);
      const auto want = w.wait(source, "111", now);
      const auto got = again.wait(source, "111", later);
      EXPECT_LE(std::chrono::abs(got - want), 1s);  // times in the file are whole seconds
    }
  }
  // The journal: a pause, then its clearing by a right code.
  WrongCodes w;
  wrong_n(w, 5, "192.0.2.1", "111", at(0s));
  std::string journal = tav_signal::pause_text(w.changes(now, unix_now));
  w.right("192.0.2.1", "111");
  journal += tav_signal::pause_text(w.changes(now, unix_now));
  WrongCodes again;
  reread(journal, again);
  EXPECT_FALSE(held(again, "192.0.2.1", "111", later));
  EXPECT_EQ(again.records(), w.records());  // the network's record stays, the address's goes

  // The journal of a network that comes to count together in one verdict: its first guessers
  // (never paused, and not counting together when they guessed) are held with it after a crash.
  WrongCodes live;
  std::string lines;
  for (int a = 1; a <= 4; ++a)
    for (int n = 0; n < 2; ++n) {
      live.wrong(fmt::format("192.0.2.{}", a), "111", kOwner, at(0s));
      lines += tav_signal::pause_text(live.changes(now, unix_now));
    }
  WrongCodes crashed;
  reread(lines, crashed);
  for (int n = 0; n < 3; ++n) {
    live.wrong("192.0.2.4", "111", kOwner, now);
    crashed.wrong("192.0.2.4", "111", kOwner, later);
  }
  EXPECT_TRUE(held(live, "192.0.2.1", "111", now));
  EXPECT_TRUE(held(crashed, "192.0.2.1", "111", later));
}

// Lines of the older forms: a source's or network's record by digest or by name is read as it was;
// the shared record and a host's memory pause nobody now.
TEST(WrongCodes, OlderFormsAreRead) {
  const int64_t unix_now = 1'800'000'000;
  const auto later = at(10h);
  // The digests of an address and of its network at host 111, as the older form wrote them too.
  WrongCodes now;
  wrong_n(now, 5, "192.0.2.1", "111", at(0s));
  network_guesses(now, "192.0.2.{}", 12, "111", at(0s));
  std::string host, address, network;
  for (const auto& r : now.paused(at(0s), unix_now)) {
    host = r.id;
    if (r.kind == 'A' && r.pauses > 0) address = r.name;
    if (r.kind == 'N') network = r.name;
  }
  ASSERT_FALSE(address.empty());
  ASSERT_FALSE(network.empty());
  struct Case {
    std::string line;
    const char* source;
    const char* id;
    Clock::duration wait;
  } cases[] = {
      {"p 222 s 198.51.100.1 0 1 1800000100 1800000000", "198.51.100.1", "222", 99s},
      {"p 222 s 198.51.100.1 0 1 1800000100 1800000000", "198.51.100.2", "222", 0s},
      {"p 222 n 198.51.100.0/24 0 1 1800000100 1800000000", "198.51.100.1", "222", 0s},
      {"p 222 * * 0 3 1800000100 1800000000", "198.51.100.1", "222", 0s},
      {"p " + host + " a " + address + " 0 1 1800000100 1800000000 0 0", "192.0.2.1", "111", 99s},
      {"p " + host + " a " + address + " 0 1 1800000100 1800000000", "192.0.2.1", "111", 99s},
      // A network's record by digest holds only its addresses that guessed there.
      {"p " + host + " w " + network + " 0 2 1800000100 1800000000 0 9", "192.0.2.1", "111", 0s},
      {"p " + host + " a 0000000000000001 33 22 1800000100 1800000000 0 0", "192.0.2.1", "111", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WrongCodes w;
    tav_signal::Bindings b(tav_signal::Bindings::Limits{});
    const auto count =
        tav_signal::read_store_text(c.line + "\n", tav_signal::ReadAs::Journal, b, w, later, unix_now + 1);
    EXPECT_EQ(count.bad, 0u);
    EXPECT_EQ(w.wait(c.source, c.id, later), Clock::duration(c.wait));
  }
}
