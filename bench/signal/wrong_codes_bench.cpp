// The server's wrong-code records on their own, in the process.
//
// BM_WrongCodeRecords: memory per record and in all when the table holds `records`, in two
// shapes: strangers guessing at few hosts (`host_each` = 0), and hosts that each take one guesser,
// as hosts that call every knock wrong would (`host_each` = 1), and the time one more wrong code
// takes once the table is full (each one folds records to make room).
//
// BM_LongestCall: the longest single call, and the 99th percentile, into a full table of 1,000,000
// records spread over 1, 1,000 or 1,000,000 hosts: wrong codes that each make room, the hourly
// sweep when a year's records fall due at once, and a right code. `paused()` (a walk through the
// whole table, made by the writer of the state file apart from the server's events) is timed too.
//
// BM_GuessersAtOneHost: simulated time (the clock is the simulation's own), the server's own
// wrong-code code, a full table. Guessers guess at one host in the ways of `strategies()` (as soon
// as the server lets them, or pacing themselves so that their records go quiet, from addresses
// used once, from IPv6 /64s of one /48 or of many), while a stranger knocks elsewhere from fresh
// addresses in the ways found to hurt most, churning the table. Prints the codes a day the
// guessers got at the host (`codes_a_day`) beside what the README's table allows that layout
// (`readme`, as scripts/guess-odds derives it from the limits), and then what one typo costs an
// operator who never guessed there: of another /24, of the guessers' network, of the host's /24
// (`typo_*_s`: seconds until its right code is let through; `held_first`: operators whose first
// code was not judged, never any). What decides how often a record could come round to fold is the
// time the stranger takes to knock once for every place in the table: by default a table of
// 100,000 and 50 knocks a second (2,000 s), as for 1,000,000 and 500 a second, ten times faster to
// run. TAV_WC_RECORDS, TAV_WC_CHURN (knocks a second; a strategy may set its own multiple) and
// TAV_WC_HOURS (default 24) change them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bindings.h"
#include "store_format.h"
#include "wrong_codes.h"

namespace {

using tav_signal::WrongCodes;
using Clock = WrongCodes::Clock;
using namespace std::chrono_literals;

// Memory the process holds: its heap, and what it mapped on its own and touched (the records'
// arrays grow in blocks of their own, filled as they go).
size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

std::string address(uint32_t i) {
  return fmt::format("{}.{}.{}.{}", 10 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1000);

void BM_WrongCodeRecords(benchmark::State& state) {
  const size_t records = size_t(state.range(0));
  const bool host_each = state.range(1) != 0;
  const size_t before = resident_bytes();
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
  const size_t bytes = resident_bytes() - before;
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
constexpr int64_t kUnixNow = 1'800'000'000;

double env_or(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

// The table, and what the journal a server would have written for it holds (when the strategy
// crashes): the last line of each record, which is the one that decides.
struct Sim {
  std::unique_ptr<WrongCodes> w;
  bool journaling = false;
  std::unordered_map<std::string, WrongCodes::Saved> journal;
  void wrong(const std::string& source, const std::string& id, const std::string& owner,
             Clock::time_point t) {
    w->wrong(source, id, owner, t);
    if (!journaling) return;
    for (auto& line : w->changes(t, kUnixNow)) {
      std::string key = line.kind + line.id + line.name;
      journal.insert_or_assign(std::move(key), std::move(line));
    }
  }
  // The server dies at `t`; a new one reads what its journal holds, through the file's lines.
  void crash(Clock::time_point t, size_t records) {
    auto again = std::make_unique<WrongCodes>(WrongCodes::Limits{.max_records = records});
    std::vector<WrongCodes::Saved> lines;
    for (const auto& [key, line] : journal) lines.push_back(line);
    tav_signal::Bindings bindings(tav_signal::Bindings::Limits{});
    tav_signal::read_store_text(tav_signal::pause_text(lines), tav_signal::ReadAs::Journal, bindings, *again,
                                t, kUnixNow);
    w = std::move(again);
  }
};

// The stranger's knocks elsewhere, each from an address of its 1,000 /24s (100.64.0.0 to
// 100.67.231.255) at a host it has not knocked at from that address before.
struct Stranger {
  Sim& sim;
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

// Guessers at one host: each as soon as the server lets it (its pause, and the pairing pace at one
// host: 20 tries at once, then one every 3 s), or no oftener than `every`, or only `quit_after`
// times.
struct Guessers {
  struct G {
    std::string source;
    Clock::time_point next;
    int tries = 0;
    Clock::time_point start;
    Clock::duration every{};
    int quit_after = 0;  // tries, then it stays quiet (0: never)
  };
  std::vector<G> all;
  uint64_t codes = 0;
  using Due = std::pair<Clock::time_point, size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;

  void add(std::string source, Clock::time_point t, int quit_after = 0, Clock::duration every = {}) {
    all.push_back({std::move(source), t, 0, t, every, quit_after});
    due.push({t, all.size() - 1});
  }
  // Lets every guesser due by `t` try.
  void run(Sim& sim, const std::string& id, const std::string& owner, Clock::time_point t) {
    while (!due.empty() && due.top().first <= t) {
      const size_t i = due.top().second;
      due.pop();
      G& g = all[i];
      const auto wait = sim.w->wait(g.source, id, t);
      if (wait > Clock::duration::zero()) {
        due.push({t + wait, i});
        continue;
      }
      sim.wrong(g.source, id, owner, t);
      ++codes;
      ++g.tries;
      if (g.quit_after > 0 && g.tries >= g.quit_after) continue;
      const auto pace = g.start + std::chrono::seconds(3 * std::max(0, g.tries - 19));
      due.push({std::max({t + 1s, t + sim.w->wait(g.source, id, t), pace, t + g.every}), i});
    }
  }
};

// Who guesses at the target: the guessers, and an address of their network that never does.
struct Layout {
  std::function<void(Guessers&, Clock::time_point)> add;
  std::string neighbour;  // of the guessers' network, never guessing
  int64_t readme;         // codes a day the README's table allows them
};

// One try per 1,000 to 3,000 s, so that their records go quiet between tries.
Clock::duration paced(int g) {
  return std::chrono::seconds(1000 + (g * 7919) % 2001);
}

// 1,000 addresses, each in a /24 of its own, as soon as they may or paced.
Layout own_networks(bool pace) {
  return {[pace](Guessers& gs, Clock::time_point t) {
            for (int g = 0; g < 1000; ++g)
              gs.add(fmt::format("172.{}.{}.7", 16 + g / 256, g % 256), t, 0,
                     pace ? paced(g) : Clock::duration{});
          },
          "172.16.0.99", 16'000};
}

// 1,000 addresses in 4 /24s, paced or each used once (scripts/guess-odds: 2,232 a day).
Layout four_networks(bool once) {
  return {[once](Guessers& gs, Clock::time_point t) {
            for (int g = 0; g < 1000; ++g)
              gs.add(fmt::format("172.20.{}.{}", g / 250, g % 250), t, once ? 1 : 0,
                     once ? Clock::duration{} : paced(g));
          },
          "172.20.0.251", 2'232};
}

// 1,000 IPv6 /64s rotated within one /48 (2,058 a day), or in 1,000 /48s (16,000), paced.
Layout ipv6(bool one_48) {
  return {[one_48](Guessers& gs, Clock::time_point t) {
            for (int g = 0; g < 1000; ++g)
              gs.add(one_48 ? fmt::format("2001:db8:100:{:x}::/64", g) : fmt::format("2001:db8:{:x}::/64", g),
                     t, 0, paced(g));
          },
          one_48 ? "2001:db8:100:ffff::/64" : "2001:db8:0:ffff::/64", one_48 ? 2'058 : 16'000};
}

struct Strategy {
  const char* name;
  Layout layout;
  // Knock `k` of this second at `t`, `churn` times a second (a multiple of TAV_WC_CHURN).
  std::function<void(Stranger&, Clock::time_point t)> knock;
  double churn = 1;
  bool ladder = false;     // the stranger's paced guessers at its own hosts
  int prepared_hours = 0;  // of knocks before the guessers at the target begin
  // Before those hours: what the guessers' network did at the target then.
  std::function<void(Sim&, Clock::time_point)> before;
  bool crash = false;  // half way
};

void knock_one_owner(Stranger& st, Clock::time_point t) {
  const uint64_t h = st.next(1000);
  st.sim.wrong(st.source, fmt::format("5{:05}", h), "198.18.0.1", t);
}

const std::vector<Strategy>& strategies() {
  static const std::vector<Strategy> all = [] {
    std::vector<Strategy> s;
    const Layout greedy = own_networks(false);
    s.push_back({"nobody else", greedy, nullptr});
    // 1,000 hosts registered from one /24, knocked from fresh addresses.
    s.push_back({"one owner's 1,000 hosts", greedy, knock_one_owner});
    // 1,000 hosts, each registered from a /24 of its own.
    s.push_back({"1,000 owners' hosts", greedy, [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000);
                   st.sim.wrong(st.source, fmt::format("6{:05}", h),
                                fmt::format("198.19.{}.{}", h / 256, h % 256), t);
                 }});
    // Hosts registered beside the target, from its own /24.
    s.push_back({"the target's owner's hosts", greedy, [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000);
                   st.sim.wrong(st.source, fmt::format("7{:05}", h), kTargetOwner, t);
                 }});
    // Each of the stranger's /24s knocks at one of its hosts from all its addresses: the network's
    // record there reaches a pause of a year within minutes.
    s.push_back({"networks' pauses pushed up", greedy, [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(1000, true);
                   st.sim.wrong(st.source, fmt::format("8{:05}", h), "198.18.1.1", t);
                 }});
    // The stranger also guesses at 50 hosts of its own from paced addresses, as the guessers at
    // the target do, and leaves each one quiet at a further pause.
    const auto ladder_knock = [](Stranger& st, Clock::time_point t) {
      const uint64_t h = st.next(kLadderHosts);
      st.sim.wrong(st.source, fmt::format("9{:05}", h), "198.18.2.1", t);
    };
    s.push_back({"own hosts' pauses kept up with the attack", greedy, ladder_knock, 1, true});
    s.push_back({"the same, begun a day before the attack", greedy, ladder_knock, 1, true, 24});
    // More own hosts than the table has places: every record of the stranger's is new, and the
    // target's records would be pushed out if anything but the stranger's own folded.
    s.push_back({"own hosts pushing the target's records out", greedy, [](Stranger& st, Clock::time_point t) {
                   const uint64_t h = st.next(200'000);
                   st.sim.wrong(st.source, fmt::format("4{:06}", h), "198.18.3.1", t);
                 }});
    s.push_back({"guessers pacing themselves", own_networks(true), knock_one_owner});
    s.push_back({"the same, 4 times the churn", own_networks(true), knock_one_owner, 4});
    s.push_back({"the same, 10 times the churn", own_networks(true), knock_one_owner, 10});
    s.push_back({"paced, 1,000 addresses in 4 /24s", four_networks(false), knock_one_owner});
    s.push_back({"each address of 4 /24s used once", four_networks(true), knock_one_owner});
    s.push_back({"IPv6 /64s rotated within a /48, paced", ipv6(true), knock_one_owner});
    s.push_back({"IPv6, 1,000 /48s, paced", ipv6(false), knock_one_owner});
    // A /24 pushes its record at the target to the longest pause, is left to fold while the
    // table turns over, and comes back with all its addresses as soon as they may
    // (scripts/guess-odds: 570 a day for a /24).
    s.push_back({"a /24 at its longest pause, left to fold",
                 {[](Guessers& gs, Clock::time_point t) {
                    for (int a = 0; a < 250; ++a) gs.add(fmt::format("203.0.113.{}", a), t);
                  },
                  "203.0.113.250", 570},
                 knock_one_owner,
                 1,
                 false,
                 12,
                 [](Sim& sim, Clock::time_point t) {
                   for (int a = 0; a < 250; ++a)
                     sim.wrong(fmt::format("203.0.113.{}", a), kTarget, kTargetOwner, t);
                 }});
    s.push_back({"guessers pacing themselves, a crash half way", own_networks(true), knock_one_owner, 1,
                 false, 0, nullptr, true});
    return s;
  }();
  return all;
}

void BM_GuessersAtOneHost(benchmark::State& state) {
  const Strategy& strategy = strategies().at(size_t(state.range(0)));
  const double hours = env_or("TAV_WC_HOURS", 24);
  const int per_second = int(env_or("TAV_WC_CHURN", 50) * strategy.churn);
  const size_t records = size_t(env_or("TAV_WC_RECORDS", 100'000));
  state.SetLabel(strategy.name);
  for (auto _ : state) {
    Sim sim{std::make_unique<WrongCodes>(WrongCodes::Limits{.max_records = records})};
    sim.journaling = strategy.crash;
    Stranger st{sim};
    Guessers target;
    // The stranger's paced guessers at its own hosts: twenty at each, the j-th left quiet once
    // its pauses reach j.
    std::vector<Guessers> own(kLadderHosts);
    auto t = kT0;
    if (strategy.before) strategy.before(sim, t);
    // A full table first: every knock elsewhere makes room from then on.
    if (strategy.knock)
      while (sim.w->records() + 2 <= records) strategy.knock(st, t);
    if (strategy.ladder)
      for (uint64_t h = 0; h < kLadderHosts; ++h)
        for (int j = 1; j <= 20; ++j) own[h].add(fmt::format("100.{}.{}.1", 70 + j, h), t, 4 + j);
    const auto begin = t + std::chrono::hours(strategy.prepared_hours);
    const auto end = begin + std::chrono::seconds(int64_t(hours * 3600));
    const auto crash = begin + (end - begin) / 2;
    for (; t < end; t += 1s) {
      if (t == begin) strategy.layout.add(target, t);
      if (strategy.crash && t == crash) sim.crash(t, records);
      if (strategy.ladder)
        for (uint64_t h = 0; h < kLadderHosts; ++h)
          own[h].run(sim, fmt::format("9{:05}", h), "198.18.2.1", t);
      if (strategy.knock)
        for (int k = 0; k < per_second; ++k) strategy.knock(st, t);
      target.run(sim, kTarget, kTargetOwner, t);
    }
    state.counters["codes_a_day"] = double(target.codes) * 24 / hours;
    state.counters["readme"] = double(strategy.layout.readme);
    state.counters["knocks_elsewhere"] = double(st.n);
    // One typo from operators who never guessed at the target, then their right code.
    const std::vector<std::pair<const char*, std::string>> operators = {
        {"typo_other_s", "192.0.2.77"},
        {"typo_guessers_s", strategy.layout.neighbour},
        {"typo_host_s", "198.51.100.77"},
    };
    int held_first = 0;
    for (const auto& [counter, source] : operators) {
      held_first += sim.w->wait(source, kTarget, t) > Clock::duration::zero();
      sim.wrong(source, kTarget, "x", t);
      state.counters[counter] = std::chrono::duration<double>(sim.w->wait(source, kTarget, t)).count();
    }
    state.counters["held_first"] = held_first;
  }
}
BENCHMARK(BM_GuessersAtOneHost)
    ->ArgNames({"strategy"})
    ->DenseRange(0, 16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
