// The server's wrong-code records on their own, in the process.
//
// BM_WrongCodeRecords: memory per record and in all when the table holds `records`, in two
// shapes: strangers guessing at few hosts (`host_each` = 0), and hosts that each take one guesser,
// as hosts that call every knock wrong would (`host_each` = 1; one memory per host too once their
// records give way), and the time one more wrong code takes once the table is full.
//
// BM_LongestCall: the longest single call, and the 99th percentile, into a full table of 1,000,000
// records spread over 1, 1,000 or 1,000,000 hosts: wrong codes that each make room, the hourly
// sweep when a year's records fall due at once, and a right code. `paused()` (a walk through the
// whole table, made by the writer of the state file apart from the server's events) is timed too.
//
// BM_GuessersAtOneHost: simulated time (the clock is the simulation's own), the server's own
// wrong-code code, a full table. Guessers from `guessers` /24s (one address each) guess at one host
// whenever the server lets them (its pauses, and the pairing pace of 20 tries, then one every 3 s),
// while a stranger knocks `TAV_WC_CHURN` times a second (default 500) elsewhere, the strongest ways
// found: see kStrategies. Prints the codes the guessers got in a day beside what the README's table
// (scripts/guess-odds) says they may: 16 an address. `TAV_WC_HOURS` shortens the day simulated
// (default 24; the figure is then scaled to a day).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wrong_codes.h"

namespace {

using tav_signal::WrongCodes;
using Clock = WrongCodes::Clock;
using namespace std::chrono_literals;

size_t heap_bytes() {
  return mallinfo2().uordblks;
}

std::string address(uint32_t i) {
  return fmt::format("{}.{}.{}.{}", 10 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1000);

void BM_WrongCodeRecords(benchmark::State& state) {
  const size_t records = size_t(state.range(0));
  const bool host_each = state.range(1) != 0;
  const size_t before = heap_bytes();
  WrongCodes w(WrongCodes::Limits{.max_records = records});
  // Every guesser comes from a network of its own: two records each (its own, its network's).
  uint32_t next = 0;
  auto guess = [&](Clock::time_point t) {
    const uint32_t i = next++;
    const std::string id = host_each ? fmt::format("h{}", i) : fmt::format("h{}", i % 100);
    const std::string owner = host_each ? address(i / 64 << 8) : "192.0.2.1";
    w.wrong(address(i << 8), id, owner, t);
  };
  while (w.records() + 2 <= records) guess(kT0);
  const size_t full = w.records();
  const size_t bytes = heap_bytes() - before;
  for (auto _ : state) guess(kT0 + std::chrono::seconds(next));
  state.counters["records"] = double(full);
  state.counters["bytes_per_record"] = double(bytes) / double(full);
  state.counters["MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_WrongCodeRecords)
    ->ArgNames({"records", "host_each"})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({WrongCodes::kMaxRecords, 0})
    ->Args({WrongCodes::kMaxRecords, 1})
    ->Unit(benchmark::kMicrosecond);

// Times each call of `f(i)` for i in [0, n): the longest and the 99th percentile, in ms.
template <class F>
std::pair<double, double> longest(size_t n, F&& f) {
  std::vector<double> ms;
  ms.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.back(), ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void BM_LongestCall(benchmark::State& state) {
  const uint32_t hosts = uint32_t(state.range(0));
  for (auto _ : state) {
    WrongCodes w;
    // Full: every guesser a network of its own; half of them paused (five codes each).
    uint32_t i = 0;
    while (w.records() + 2 <= WrongCodes::kMaxRecords) {
      const std::string id = fmt::format("h{}", i % hosts), source = address(i << 8);
      const int n = i % 2 == 0 ? 5 : 1;
      for (int k = 0; k < n; ++k) w.wrong(source, id, "192.0.2.1", kT0);
      ++i;
    }
    // New guessers, each needing room: a few give way per call.
    auto [wrong_max, wrong_p99] = longest(200'000, [&](size_t k) {
      w.wrong(address(uint32_t(i + k) << 8), fmt::format("h{}", (i + k) % hosts), "192.0.2.1",
              kT0 + std::chrono::seconds(1 + k / 1000));
    });
    auto [right_max, right_p99] =
        longest(10'000, [&](size_t k) { w.right(address(uint32_t(k) << 8), fmt::format("h{}", k % hosts)); });
    // A year later everything is due at once: each hourly sweep takes its share.
    const auto year = kT0 + WrongCodes::kMemory + std::chrono::hours(48);
    auto [sweep_max, sweep_p99] = longest(64, [&](size_t k) { w.sweep(year + std::chrono::hours(k)); });
    // A fresh full table for the writer's walk.
    auto [paused_max, paused_p99] =
        longest(3, [&](size_t) { benchmark::DoNotOptimize(w.paused(kT0 + 1s, 1'800'000'000).size()); });
    state.counters["wrong_max_ms"] = wrong_max;
    state.counters["wrong_p99_ms"] = wrong_p99;
    state.counters["right_max_ms"] = right_max;
    state.counters["sweep_max_ms"] = sweep_max;
    state.counters["sweep_p99_ms"] = sweep_p99;
    state.counters["paused_walk_ms"] = paused_max;
    (void)right_p99;
    (void)paused_p99;
  }
}
BENCHMARK(BM_LongestCall)
    ->ArgNames({"hosts"})
    ->Arg(1)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- Guessers at one host, and a stranger elsewhere ----

const std::string kTarget = "111222333";
const std::string kTargetOwner = "198.51.100.20";

double env_or(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

// What the stranger does each second before and during the attack. `knocks` wrong codes a second
// from fresh addresses; the strategies differ in where.
struct Stranger {
  WrongCodes& w;
  uint64_t n = 0;  // knocks so far
  // A fresh address for every knock, in the stranger's 1,000 /24s (100.64.0.0/14).
  std::string fresh() {
    const uint64_t i = n++;
    return fmt::format("100.{}.{}.{}", 64 + (i / 256 % 1000) / 256, (i / 256 % 1000) % 256, i % 256);
  }
};

struct Strategy {
  const char* name;
  // Knock `k` of this second at `t`.
  std::function<void(Stranger&, Clock::time_point t)> knock;
  // Once a second, before the knocks (the stranger's own paced guessers), may be empty.
  std::function<void(Stranger&, Clock::time_point t)> each_second;
  bool fill_first = true;
};

// Guessers that guess whenever the server lets them: its pause, and the pairing pace at one host
// (20 tries at once, then one every 3 s).
struct Guessers {
  struct G {
    std::string source;
    Clock::time_point next;
    int tries = 0;
    Clock::time_point start;
  };
  std::vector<G> all;
  uint64_t codes = 0;
  using Due = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;

  void add(std::string source, Clock::time_point t) {
    all.push_back({std::move(source), t, 0, t});
    due.push({t, all.size() - 1});
  }
  // Lets every guesser due by `t` try; `stop(g)` leaves one quiet from then on.
  template <class Stop>
  void run(WrongCodes& w, const std::string& id, const std::string& owner, Clock::time_point t, Stop stop) {
    while (!due.empty() && due.top().first <= t) {
      const size_t i = due.top().second;
      due.pop();
      G& g = all[i];
      const auto wait = w.wait(g.source, id, t);
      if (wait > Clock::duration::zero()) {
        due.push({t + wait, i});
        continue;
      }
      w.wrong(g.source, id, owner, t);
      ++codes;
      ++g.tries;
      if (stop(g)) continue;
      const auto pace = g.start + std::chrono::seconds(3 * std::max(0, g.tries - 19));
      due.push({std::max({t + 1s, t + w.wait(g.source, id, t), pace}), i});
    }
  }
};

const std::vector<Strategy>& strategies() {
  static const std::vector<Strategy> all = [] {
    std::vector<Strategy> s;
    s.push_back({"nobody else", nullptr, nullptr, false});
    // 1,000 hosts registered from one /24, knocked from fresh addresses.
    s.push_back({"one owner's 1,000 hosts",
                 [](Stranger& st, Clock::time_point t) {
                   st.w.wrong(st.fresh(), fmt::format("5{:05}", st.n % 1000), "198.18.0.1", t);
                 },
                 nullptr});
    // 1,000 hosts, each registered from a /24 of its own.
    s.push_back({"1,000 owners' hosts",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.n % 1000;
                   st.w.wrong(st.fresh(), fmt::format("6{:05}", h),
                              fmt::format("198.19.{}.{}", h / 256, h % 256), t);
                 },
                 nullptr});
    // Hosts registered beside the target, from its own /24.
    s.push_back({"the target's owner's hosts",
                 [](Stranger& st, Clock::time_point t) {
                   st.w.wrong(st.fresh(), fmt::format("7{:05}", st.n % 1000), kTargetOwner, t);
                 },
                 nullptr});
    // Each of the stranger's /24s knocks at one of its hosts from all its addresses: the network's
    // record there reaches a pause of a year within minutes.
    s.push_back({"networks' pauses pushed up",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t i = st.n;
                   st.w.wrong(st.fresh(), fmt::format("8{:05}", i / 256 % 1000), "198.18.1.1", t);
                 },
                 nullptr});
    // The strongest found: the stranger guesses at ten hosts of its own from paced addresses,
    // as the guessers at the target do, and leaves each one quiet at a further pause, so that
    // its record gives way and those hosts' memories climb as fast as the target's attack; its
    // knocks come there from fresh addresses and are paused as long as that.
    s.push_back({"own hosts' memories kept up with the attack",
                 [](Stranger& st, Clock::time_point t) {
                   st.w.wrong(st.fresh(), fmt::format("9{:05}", st.n % 10), "198.18.2.1", t);
                 },
                 [](Stranger&, Clock::time_point) {}});
    return s;
  }();
  return all;
}

void BM_GuessersAtOneHost(benchmark::State& state) {
  const Strategy& strategy = strategies().at(size_t(state.range(0)));
  const int n_guessers = int(state.range(1));
  const double hours = env_or("TAV_WC_HOURS", 24);
  const int per_second = int(env_or("TAV_WC_CHURN", 500));
  state.SetLabel(strategy.name);
  for (auto _ : state) {
    WrongCodes w;
    Stranger st{w};
    Guessers target;
    // The stranger's paced guessers at its own ten hosts: twenty at each, the j-th left quiet once
    // its pauses reach j.
    Guessers own[10];
    const bool ladder = bool(strategy.each_second);
    auto t = kT0;
    // A full table first: every knock elsewhere makes room from then on.
    if (strategy.fill_first)
      while (w.records() + 2 <= WrongCodes::kMaxRecords) strategy.knock(st, t);
    for (int g = 0; g < n_guessers; ++g) target.add(fmt::format("172.{}.{}.7", 16 + g / 256, g % 256), t);
    if (ladder)
      for (int h = 0; h < 10; ++h)
        for (int j = 1; j <= 20; ++j) own[h].add(fmt::format("100.70.{}.{}", h, j), t);
    const auto end = t + std::chrono::seconds(int64_t(hours * 3600));
    for (; t < end; t += 1s) {
      if (ladder)
        for (int h = 0; h < 10; ++h)
          own[h].run(w, fmt::format("9{:05}", h), "198.18.2.1", t, [&](const Guessers::G& g) {
            return g.tries >= 4 + std::stoi(g.source.substr(g.source.rfind('.') + 1));
          });
      if (strategy.knock)
        for (int k = 0; k < per_second; ++k) strategy.knock(st, t);
      target.run(w, kTarget, kTargetOwner, t, [](const Guessers::G&) { return false; });
    }
    const double a_day = double(target.codes) * 24 / hours;
    state.counters["codes_a_day"] = a_day;
    state.counters["per_address_a_day"] = a_day / n_guessers;
    state.counters["readme_a_day"] = 16.0 * n_guessers;
    state.counters["knocks_elsewhere"] = double(st.n);
  }
}
BENCHMARK(BM_GuessersAtOneHost)
    ->ArgNames({"strategy", "guessers"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {700, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
