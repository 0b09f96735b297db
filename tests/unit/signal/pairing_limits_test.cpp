// How often the signalling server pairs one source address with hosts, on a clock of the test's
// own: honest operators who retry are never refused, askers in a loop are held back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>

#include <fmt/format.h>

#include "pairing_limits.h"
#include "rate_limit.h"

using tav_signal::PairingLimits;
using tav_signal::RateLimit;
using Clock = PairingLimits::Clock;
using namespace std::chrono_literals;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

Clock::time_point at(double seconds) {
  return kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One step of a story: at a time, an address asks for a host (and is paired when not refused),
// or a pairing of it passes its bound (or ends) without the host's answer.
struct Step {
  double t;
  std::string source, id;
  enum Kind { Ask, Unanswered } kind = Ask;
  std::string refusal = {};  // Ask: the expected refusal, empty when it is paired
};

const std::string kToHost = "слишком много попыток подключения к компьютеру 111: повторите через ";
const std::string kFromAddress = "слишком много попыток подключения с вашего адреса: повторите через ";

// An operator who tries every `every` seconds; its pairings are answered, so only asked.
std::vector<Step> answered_tries(const std::string& source, const std::string& id, int n, double every) {
  std::vector<Step> s;
  for (int i = 0; i < n; ++i) s.push_back({i * every, source, id});
  return s;
}

// Pairings at time 0: `times` with each of `ids`, all answered.
std::vector<Step> answered_at_once(const std::string& source, const std::vector<std::string>& ids,
                                   int times) {
  std::vector<Step> s;
  for (const auto& id : ids)
    for (int i = 0; i < times; ++i) s.push_back({0, source, id});
  return s;
}

std::vector<std::string> hosts(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("h{}", i));
  return ids;
}

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.t < b.t; });
  return all;
}

}  // namespace

TEST(PairingLimits, Stories) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"an operator who tries every 5 s for ten minutes and is answered each time is never refused",
       answered_tries("a", "111", 120, 5)},
      {"a loop that is never answered gets two pairings, then one a minute",
       {{0, "a", "111"},
        {4, "a", "111", Step::Unanswered},
        {4, "a", "111"},
        {9, "a", "111", Step::Unanswered},
        {10, "a", "111", Step::Ask, kToHost + "54 с"},
        {63.2, "a", "111", Step::Ask, kToHost + "1 с"},
        {64, "a", "111"},
        {69, "a", "111", Step::Unanswered},
        {70, "a", "111", Step::Ask, kToHost + "54 с"}}},
      {"the loop holds back neither another address nor the same address with another host",
       {{0, "a", "111", Step::Unanswered},
        {1, "a", "111", Step::Unanswered},
        {2, "a", "111", Step::Ask, kToHost + "58 с"},
        {3, "b", "111"},
        {4, "a", "222"}}},
      {"pairings still within their bound count as nothing: twenty hosts dialled from one address",
       join({answered_at_once("a", hosts(20), 1)})},
      {"an address whose pairings with many hosts go unanswered gets six, then one every 10 s",
       {{0, "a", "h1", Step::Unanswered},
        {0, "a", "h2", Step::Unanswered},
        {0, "a", "h3", Step::Unanswered},
        {0, "a", "h4", Step::Unanswered},
        {0, "a", "h5", Step::Unanswered},
        {0, "a", "h6", Step::Unanswered},
        {1, "a", "h7", Step::Ask, kFromAddress + "9 с"},
        {1, "b", "h7"},
        {10, "a", "h7"}}},
      {"answered pairings with one host: twenty at once, then one every 3 s",
       join({answered_at_once("a", {"111"}, 20),
             {{0.5, "a", "111", Step::Ask, kToHost + "3 с"}, {3, "a", "111"}}})},
      {"answered pairings from one address: sixty at once over many hosts, then one a second",
       join({answered_at_once("a", hosts(60), 1),
             {{0.5, "a", "h60", Step::Ask, kFromAddress + "1 с"}, {1, "a", "h60"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingLimits limits;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(fmt::format("step {} at {} s: {} asks for {}", i, s.t, s.source, s.id));
      if (s.kind == Step::Unanswered) {
        limits.unanswered(s.source, s.id, at(s.t));
        continue;
      }
      auto why = limits.refusal(s.source, s.id, at(s.t));
      EXPECT_EQ(why.value_or(""), s.refusal);
      if (!why) limits.paired(s.source, s.id, at(s.t));
    }
  }
}

// The table forgets keys whose bucket has filled again, so that many askers over time cost only
// what the recent ones need.
TEST(RateLimit, ForgetsBucketsThatFilledAgain) {
  RateLimit limit(2, 10s);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 5000; ++i) limit.spend(fmt::format("{}-{}", round, i), at(round * 100));
    EXPECT_LE(limit.keys(), 10'000u) << "round " << round;
  }
}

TEST(PairingLimits, SourceKeys) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return tav_signal::source_key(reinterpret_cast<const sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return tav_signal::source_key(reinterpret_cast<const sockaddr*>(&a));
  };
  EXPECT_EQ(v4("192.0.2.7"), "192.0.2.7");
  // One subscriber's IPv6 addresses count as one.
  EXPECT_EQ(v6("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(v6("2001:db8:1:2:ffff::1"), "2001:db8:1:2::/64");
  EXPECT_NE(v6("2001:db8:1:3::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(v6("::ffff:192.0.2.7"), "192.0.2.7");
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  EXPECT_EQ(tav_signal::source_key(reinterpret_cast<const sockaddr*>(&u)), "?");
}
