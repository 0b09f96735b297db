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
// wrong-code code, a full table. Guessers from 1,000 /24s (one address each) guess at one host
// whenever the server lets them (its pauses, and the pairing pace of 20 tries, then one every 3 s),
// while a stranger knocks elsewhere from fresh addresses, the strongest ways found (see
// strategies()). Prints the codes each guesser got beside what it gets with nobody else about
// (`alone`: for a day, the README's 16; scripts/guess-odds derives the same from the limits).
// What decides how often a record could come round to give way is the time the stranger takes to
// knock once for every place in the table: by default a table of 100,000 and 50 knocks a second
// (2,000 s), as for 1,000,000 and 500 a second, ten times faster to run. TAV_WC_RECORDS,
// TAV_WC_CHURN (knocks a second) and TAV_WC_HOURS (default 24) change them.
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
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks, and those mapped on their own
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
    // The writer's walk through the full table.
    auto [paused_max, paused_p99] =
        longest(3, [&](size_t) { benchmark::DoNotOptimize(w.paused(kT0 + 1s, 1'800'000'000).size()); });
    // A year later everything is due at once: each hourly sweep takes its share.
    const auto year = kT0 + WrongCodes::kMemory + std::chrono::hours(48);
    auto [sweep_max, sweep_p99] = longest(64, [&](size_t k) { w.sweep(year + std::chrono::hours(k)); });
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

// The stranger's knocks elsewhere, each from an address of its 1,000 /24s (100.64.0.0 to
// 100.67.231.255) at a host it has not knocked at from that address before.
struct Stranger {
  WrongCodes& w;
  uint64_t n = 0;  // knocks so far
  uint64_t a = 0;  // this knock's address, 0 to 255,999
  std::string source;
  // Moves to the next knock; its host is the `hosts`-th part of the stranger's hosts, by address
  // (or by /24 when `by_network`), shifted each time all addresses have knocked.
  uint64_t next(uint64_t hosts, bool by_network = false) {
    a = n % 256'000;
    const uint64_t round = n++ / 256'000;
    source = fmt::format("100.{}.{}.{}", 64 + a / 65'536, a / 256 % 256, a % 256);
    return ((by_network ? a / 256 : a) + round) % hosts;
  }
};

constexpr uint64_t kLadderHosts = 50;

struct Strategy {
  const char* name;
  // Knock `k` of this second at `t`.
  std::function<void(Stranger&, Clock::time_point t)> knock;
  // Once a second, before the knocks (the stranger's own paced guessers), may be empty.
  std::function<void(Stranger&, Clock::time_point t)> each_second;
  bool fill_first = true;
  int prepared_hours = 0;  // of knocks and paced guessers before the guessers at the target begin
};

// Guessers that guess whenever the server lets them: its pause, and the pairing pace at one host
// (20 tries at once, then one every 3 s).
struct Guessers {
  struct G {
    std::string source;
    Clock::time_point next;
    int tries = 0;
    Clock::time_point start;
    int quit_after = 0;  // tries, then it stays quiet (0: never)
  };
  std::vector<G> all;
  uint64_t codes = 0;
  using Due = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;

  void add(std::string source, Clock::time_point t, int quit_after = 0) {
    all.push_back({std::move(source), t, 0, t, quit_after});
    due.push({t, all.size() - 1});
  }
  // Lets every guesser due by `t` try.
  void run(WrongCodes& w, const std::string& id, const std::string& owner, Clock::time_point t) {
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
      if (g.quit_after > 0 && g.tries >= g.quit_after) continue;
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
                   const uint64_t h = st.next(1000);
                   st.w.wrong(st.source, fmt::format("5{:05}", h), "198.18.0.1", t);
                 },
                 nullptr});
    // 1,000 hosts, each registered from a /24 of its own.
    s.push_back({"1,000 owners' hosts",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000);
                   st.w.wrong(st.source, fmt::format("6{:05}", h),
                              fmt::format("198.19.{}.{}", h / 256, h % 256), t);
                 },
                 nullptr});
    // Hosts registered beside the target, from its own /24.
    s.push_back({"the target's owner's hosts",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000);
                   st.w.wrong(st.source, fmt::format("7{:05}", h), kTargetOwner, t);
                 },
                 nullptr});
    // Each of the stranger's /24s knocks at one of its hosts from all its addresses: the network's
    // record there reaches a pause of a year within minutes.
    s.push_back({"networks' pauses pushed up",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000, true);
                   st.w.wrong(st.source, fmt::format("8{:05}", h), "198.18.1.1", t);
                 },
                 nullptr});
    // The strongest found: the stranger guesses at 50 hosts of its own from paced addresses,
    // as the guessers at the target do, and leaves each one quiet at a further pause, so that
    // its record gives way and those hosts' memories climb as fast as the target's attack; its
    // knocks come there from fresh addresses and are paused as long as that.
    s.push_back({"own hosts' memories kept up with the attack",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(kLadderHosts);
                   st.w.wrong(st.source, fmt::format("9{:05}", h), "198.18.2.1", t);
                 },
                 [](Stranger&, Clock::time_point) {}});
    s.push_back({"the same, begun a day before the attack",
                 [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(kLadderHosts);
                   st.w.wrong(st.source, fmt::format("9{:05}", h), "198.18.2.1", t);
                 },
                 [](Stranger&, Clock::time_point) {}, true, 24});
    return s;
  }();
  return all;
}

// Wrong codes one address gets within `t` of its first, guessing whenever it may, alone.
int alone(Clock::duration t) {
  WrongCodes w;
  Guessers g;
  g.add("192.0.2.1", kT0);
  for (auto now = kT0; now <= kT0 + t; now = g.due.empty() ? kT0 + t + 1s : g.due.top().first)
    g.run(w, kTarget, kTargetOwner, now);
  return int(g.codes);
}

void BM_GuessersAtOneHost(benchmark::State& state) {
  const Strategy& strategy = strategies().at(size_t(state.range(0)));
  const int n_guessers = int(state.range(1));
  const double hours = env_or("TAV_WC_HOURS", 24);
  const int per_second = int(env_or("TAV_WC_CHURN", 50));
  const size_t records = size_t(env_or("TAV_WC_RECORDS", 100'000));
  state.SetLabel(strategy.name);
  for (auto _ : state) {
    WrongCodes w(WrongCodes::Limits{.max_records = records});
    Stranger st{w};
    Guessers target;
    // The stranger's paced guessers at its own hosts: twenty at each, the j-th left quiet once
    // its pauses reach j.
    std::vector<Guessers> own(kLadderHosts);
    const bool ladder = bool(strategy.each_second);
    auto t = kT0;
    // A full table first: every knock elsewhere makes room from then on.
    if (strategy.fill_first)
      while (w.records() + 2 <= records) strategy.knock(st, t);
    if (ladder)
      for (uint64_t h = 0; h < kLadderHosts; ++h)
        for (int j = 1; j <= 20; ++j) own[h].add(fmt::format("100.{}.{}.1", 70 + j, h), t, 4 + j);
    const auto begin = t + std::chrono::hours(strategy.prepared_hours);
    const auto end = begin + std::chrono::seconds(int64_t(hours * 3600));
    for (; t < end; t += 1s) {
      if (t == begin)
        for (int g = 0; g < n_guessers; ++g) target.add(fmt::format("172.{}.{}.7", 16 + g / 256, g % 256), t);
      if (ladder)
        for (uint64_t h = 0; h < kLadderHosts; ++h) own[h].run(w, fmt::format("9{:05}", h), "198.18.2.1", t);
      if (strategy.knock)
        for (int k = 0; k < per_second; ++k) strategy.knock(st, t);
      target.run(w, kTarget, kTargetOwner, t);
    }
    state.counters["per_guesser"] = double(target.codes) / n_guessers;
    state.counters["alone"] = alone(std::chrono::seconds(int64_t(hours * 3600)));
    state.counters["knocks_elsewhere"] = double(st.n);
  }
}
BENCHMARK(BM_GuessersAtOneHost)
    ->ArgNames({"strategy", "guessers"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
