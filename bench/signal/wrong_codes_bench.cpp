// The server's wrong-code records on their own: memory per record and in all when the table holds
// `range(0)` records, in two shapes: strangers guessing at few hosts (`range(1)` = 0), and hosts
// that each take one guesser, as hosts that call every knock wrong would (`range(1)` = 1; the most
// memory per record). Then the time one more wrong code takes once the table is full (the quietest
// records of the owner holding the most give way, an eighth at a time).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fmt/format.h>

#include "wrong_codes.h"

namespace {

using tav_signal::WrongCodes;
using Clock = WrongCodes::Clock;

size_t heap_bytes() {
  return mallinfo2().uordblks;
}

std::string address(uint32_t i) {
  return fmt::format("{}.{}.{}.{}", 10 + (i >> 24), (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

void BM_WrongCodeRecords(benchmark::State& state) {
  const size_t records = size_t(state.range(0));
  const bool host_each = state.range(1) != 0;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1000);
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
  while (w.records() + 2 <= records) guess(t0);
  const size_t full = w.records();
  const size_t bytes = heap_bytes() - before;
  for (auto _ : state) guess(t0 + std::chrono::seconds(next));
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

}  // namespace

BENCHMARK_MAIN();
