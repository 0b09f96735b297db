// The server's table of IDs on its own, in the process, as its event loop meets it.
//
// BM_WorstNewBinding: hosts register one after another until `ids` IDs are bound, each with a key
// of its own and from an address of its own (`own_network` 0: spread over 65,536 /24s; 1: each
// from an IPv6 /48 of its own), through the same call a registration makes (`Bindings::reach`),
// the clock advancing `pace_us` per registration: 10 ms, so that no pace holds them back; 10 µs,
// a flood in which every address that bound an ID within the last minute is still held back by
// its pace (a table of a million addresses). Every call is timed: the longest is how long one
// registration can hold the event loop while the tables grow (`worst_ms`, and the count of IDs at
// which it came; `worst_cpu_ms`, the same in CPU time, which a busy machine does not lengthen),
// beside the 99.9th percentile. Then a lookup of a bound ID (a host registering
// again) is timed the same way.
//
// The process keeps its heap as the server does (in huge pages unless GLIBC_TUNABLES says otherwise).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings.h"

namespace {

using tav_signal::Bindings;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Host `i`'s address: `own_network` false, hosts from all over (consecutive ones from different
// IPv4 /24s, 65,536 of them); true, every host from an IPv6 /48 of its own, which grows every
// table the server keeps per network as far as the IDs go.
std::string address(uint32_t i, bool own_network) {
  if (own_network) return fmt::format("2001:{:x}:{:x}::/64", i >> 16, i & 0xffff);
  const uint32_t net = i & 0xffff, host = 1 + (i >> 16) % 254;
  return fmt::format("10.{}.{}.{}", net >> 8, net & 255, host);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// This thread's CPU time (page faults included), in ms: unlike the wall time, not lengthened when
// a busy machine runs something else meanwhile.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void BM_WorstNewBinding(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const bool own_network = state.range(1) != 0;
  const auto pace = std::chrono::microseconds(state.range(2));
  for (auto _ : state) {
    Bindings b(Bindings::Limits{.max_ids = n, .ids_per_network = n});
    std::mt19937_64 rng(7);
    Bindings::Key key;
    auto t = Clock::time_point{} + 1000h;
    const uint32_t today = 20'000;
    std::vector<double> took;
    took.reserve(n);
    double worst = 0, worst_cpu = 0;
    size_t worst_at = 0;
    for (size_t i = 0; i < n; ++i) {
      for (auto& byte : key.bytes) byte = uint8_t(rng());
      const std::string id = std::to_string(100'000'000 + i);
      const std::string source = address(uint32_t(i), own_network);
      t += pace;
      const double cpu0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      auto reached = b.reach(id, key, source, t, today);
      const double ms = ms_since(t0);
      worst_cpu = std::max(worst_cpu, thread_cpu_ms() - cpu0);
      if (!reached || *reached != id) return state.SkipWithError("a new ID was refused");
      (void)b.take_changed();
      took.push_back(ms);
      if (ms > worst) worst = ms, worst_at = i + 1;
    }
    std::sort(took.begin(), took.end());
    state.counters["worst_ms"] = worst;
    state.counters["worst_cpu_ms"] = worst_cpu;
    state.counters["worst_at_ids"] = double(worst_at);
    state.counters["p999_ms"] = took[took.size() * 999 / 1000];
    state.counters["median_us"] = took[took.size() / 2] * 1000;
    // Hosts registering again, at random, once the table is full.
    std::vector<double> again;
    for (int k = 0; k < 200'000; ++k) {
      const size_t i = size_t(rng() % n);
      const std::string id = std::to_string(100'000'000 + i);
      auto seen = b.find(id);
      if (!seen) return state.SkipWithError("a bound ID was lost");
      const auto t0 = Clock::now();
      auto reached = b.reach(id, seen->key, address(uint32_t(i), own_network), t, today);
      again.push_back(ms_since(t0));
      if (!reached || *reached != id) return state.SkipWithError("a bound ID was not found");
    }
    std::sort(again.begin(), again.end());
    state.counters["again_median_us"] = again[again.size() / 2] * 1000;
    state.counters["again_worst_ms"] = again.back();
  }
  state.counters["ids"] = double(n);
}
BENCHMARK(BM_WorstNewBinding)
    ->ArgNames({"ids", "own_network", "pace_us"})
    ->Args({2'000'000, 0, 10'000})
    ->Args({2'000'000, 1, 10'000})
    ->Args({2'000'000, 1, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A whole file's `ids` bindings read back as at a start, each with a key of its own, in the
// batches the reader makes: the CPU time the table costs a start.
void BM_Restore(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<std::string> ids(n);
  std::vector<Bindings::Restored> lines(n);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = std::to_string(100'000'000 + i);
    for (auto& byte : lines[i].key.bytes) byte = uint8_t(rng());
    lines[i].id = ids[i];
    lines[i].day = 20'000;
  }
  for (auto _ : state) {
    Bindings b(Bindings::Limits{.max_ids = n});
    b.reserve(n);
    std::vector<std::string_view> conflicts;
    for (size_t i = 0; i < n; i += 32)
      b.restore_all(std::span(lines.data() + i, std::min<size_t>(32, n - i)), conflicts);
    b.restored();
    if (b.size() != n) return state.SkipWithError("bindings lost");
  }
  state.counters["ids"] = double(n);
}
BENCHMARK(BM_Restore)->ArgName("ids")->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
