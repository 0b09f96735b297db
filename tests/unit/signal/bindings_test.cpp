// New IDs per network, on a clock of the test's own: a network binds a burst, then one every 6 s,
// and never more than its share of all IDs, however many of its addresses ask.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bindings.h"

using tav_signal::Bindings;
using Clock = Bindings::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1000h;
constexpr uint32_t kToday = 20000;

struct Family {
  const char* what;
  std::vector<std::string> neighbours;  // addresses of one network
  std::string elsewhere;                // an address of another network
};

const Family kFamilies[] = {
    {"IPv4: one /24",
     {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"},
     "198.51.101.1"},
    {"IPv6: five /64 of one /48",
     {"2001:db8:7:1::/64", "2001:db8:7:2::/64", "2001:db8:7:3::/64", "2001:db8:7:4::/64",
      "2001:db8:7:5::/64"},
     "2001:db8:8:1::/64"},
};

// A new host, a key of its own, asking for an ID of its own from `source`.
tav_engine::Result<std::string> new_host(Bindings& b, int n, const std::string& source, Clock::time_point t,
                                         uint32_t day = kToday) {
  return b.reach(fmt::format("{:09}", 100'000'000 + n), tav_engine::identity::new_key().public_key(), source,
                 t, day);
}

}  // namespace

TEST(Bindings, ANetworkTakesItsShareOfIdsAndNoMore) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.what);
    Bindings b({.max_ids = 1000, .new_per_source = 200, .forget_days = 30, .ids_per_network = 10});
    int n = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(new_host(b, n++, f.neighbours[i % 5], kT0));
    for (const auto& source : f.neighbours) {
      auto r = new_host(b, n++, source, kT0 + 1h);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "у вашей сети уже 10 ID: новых не выдаётся");
    }
    EXPECT_TRUE(new_host(b, n++, f.elsewhere, kT0 + 1h));
    EXPECT_EQ(b.size(), 11u);
    // IDs forgotten leave the network's share.
    b.forget_unseen(kToday + 31);
    EXPECT_TRUE(new_host(b, n++, f.neighbours[0], kT0 + 2h, kToday + 31));
  }
}

TEST(Bindings, ANetworkBindsABurstThenOneEverySixSeconds) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.what);
    Bindings b({.new_per_source = 200, .new_per_network = 3});
    int n = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(new_host(b, n++, f.neighbours[i], kT0));
    auto r = new_host(b, n++, f.neighbours[3], kT0 + 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "слишком много новых компьютеров из вашей сети: повторите через 5 с");
    EXPECT_TRUE(new_host(b, n++, f.elsewhere, kT0 + 1s));
    EXPECT_TRUE(new_host(b, n++, f.neighbours[4], kT0 + 6s));
    EXPECT_FALSE(new_host(b, n++, f.neighbours[4], kT0 + 7s));
  }
}

// IDs read back from the server's file were bound by no network the server knows: they take
// nobody's share.
TEST(Bindings, RestoredIdsCountForNoNetwork) {
  Bindings b({.ids_per_network = 2});
  for (int i = 0; i < 5; ++i)
    b.restore(fmt::format("{:09}", 900'000'000 + i), tav_engine::identity::new_key().public_key(), kToday);
  EXPECT_TRUE(new_host(b, 1, "198.51.100.1", kT0));
  EXPECT_TRUE(new_host(b, 2, "198.51.100.2", kT0));
  EXPECT_FALSE(new_host(b, 3, "198.51.100.3", kT0));
}

// IDs unseen for too long are forgotten a few at a time, while hosts bind new IDs and IDs go for
// other reasons between the calls: the walk forgets every stale ID and no other, and a key whose
// first ID it forgot is reached under another of its own.
TEST(Bindings, ForgettingInPiecesMissesNoneAndKeepsTheSeen) {
  constexpr uint32_t kDays = 30, kLater = kToday + kDays + 1;
  Bindings b({.max_ids = 100'000, .new_per_source = 100'000, .forget_days = kDays});
  const auto id = [](int i) { return fmt::format("{:09}", 100'000'000 + i); };
  std::vector<Bindings::Key> keys;
  constexpr int kIds = 3000;
  // Even: stale; odd: seen. Key i/2 holds IDs i and i+1: its first ID is the stale one.
  for (int i = 0; i < kIds; ++i) {
    if (i % 2 == 0) keys.push_back(tav_engine::identity::new_key().public_key());
    b.restore(id(i), keys[size_t(i / 2)], i % 2 == 0 ? kToday - 1 : kLater);
  }
  b.restored();
  int added = 0, gone = 0;
  bool done = false;
  for (int round = 0; !done; ++round) {
    ASSERT_LT(round, 10 * kIds) << "the walk never ends";
    done = b.forget_unseen(kLater, 7);
    if (round % 3 == 0) {
      ASSERT_TRUE(new_host(b, kIds + added++, "198.51.100.1", kT0, kLater));
    }
    // An ID that goes for another reason moves the last entry into its place.
    if (round % 5 == 0 && gone < 50) b.forget(id(1 + 2 * gone++));
  }
  for (int i = 0; i < kIds; ++i) {
    SCOPED_TRACE(id(i));
    const bool kept = i % 2 == 1 && i > 2 * gone;
    EXPECT_EQ(b.find(id(i)).has_value(), kept);
  }
  for (int i = 0; i < added; ++i) EXPECT_TRUE(b.find(id(kIds + i))) << id(kIds + i);
  EXPECT_EQ(b.size(), size_t(kIds / 2 - gone + added));
  // A key asking for an ID another key holds is reached under the one it still has.
  const int k = kIds / 2 - 2;
  EXPECT_EQ(b.reach(id(kIds - 1), keys[size_t(k)], "198.51.100.9", kT0, kLater).value_or(""), id(2 * k + 1));
}
