// tav-signal's answers while it writes its whole file of 1,000,000 IDs, each with a key of its own
// as in real use: a client asks again and again, one question at a time, from the server's start
// until the write has landed (its journal folded in) and as long again after it. The longest wait
// for an answer during the write is the longest the event loop stood still for it (the fork of the
// writer); the median and the 99.9th percentile show what the writer costs every answer.
//
// `huge`: the server's heap in huge pages (as it starts by default) or in small ones (as an
// administrator's GLIBC_TUNABLES=glibc.malloc.hugetlb=0 keeps it).
//
// And the same stall measured inside: the server's own store with 1,000,000 bindings (and half a
// table of wrong-code records) begins its whole write again and again; how long `begin_save`
// holds the caller is how long the event loop stands still. This process keeps its heap as the
// server does (in huge pages unless GLIBC_TUNABLES says otherwise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "store.h"
#include "support/plain_ws.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/signal/messages.h"

namespace fs = std::filesystem;
namespace sig = tav_engine::signal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// `n` bindings, each with a key of its own (random bytes: the server checks only their form when
// it reads them), and a journal of 1,000 more that the server folds in with a whole write at once.
void write_state(const fs::path& file, int n) {
  std::mt19937_64 rng(7);
  const uint32_t today = uint32_t(std::time(nullptr) / 86400);
  auto line = [&](int i) {
    std::array<uint8_t, 32> key;
    for (auto& b : key) b = uint8_t(rng());
    return fmt::format("b {} {} {}\n", 100'000'000 + i, tav_engine::common::b64_encode(key),
                       today - uint32_t(i % 300));
  };
  std::ofstream out(file, std::ios::binary);
  out << "tav-signal 1\n";
  for (int i = 0; i < n; ++i) out << line(i);
  std::ofstream journal(file.string() + ".journal-1", std::ios::binary);
  for (int i = n; i < n + 1000; ++i) journal << line(i);
}

uint16_t port_of(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

void BM_AnswersWhileTheWholeFileIsWritten(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool huge = state.range(1);
  tav_test::TempDir dir;
  const fs::path file = dir.path() / "bindings";
  std::vector<double> during, after;
  for (auto _ : state) {
    state.PauseTiming();
    write_state(file, n);
    state.ResumeTiming();
    tav_test::SignalServer::Options options{.args = {"--bindings", file.string()}};
    if (!huge) options.env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=0";
    auto server = tav_test::SignalServer::start(options);
    if (!server) return state.SkipWithError("tav-signal did not start");
    auto c = tav_test::PlainClient::open(port_of(server->ws_url()), "127.0.0.1");
    if (!c || !c->next(Clock::now() + 30s)) return state.SkipWithError("no challenge");
    const fs::path journal = file.string() + ".journal-1";
    const auto start = Clock::now();
    std::optional<Clock::time_point> folded;
    while (Clock::now() - start < 120s && (!folded || Clock::now() - *folded < *folded - start)) {
      const auto t0 = Clock::now();
      c->send(sig::connect_msg("999999999"));
      auto answer = c->next(t0 + 60s);
      if (!answer) return state.SkipWithError("no answer");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (folded ? after : during).push_back(ms);
      if (!folded && !fs::exists(journal)) folded = Clock::now();
    }
    if (!folded) return state.SkipWithError("the journal was never folded in");
    state.counters["write_s"] = std::chrono::duration<double>(*folded - start).count();
  }
  const auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
  };
  state.counters["ids"] = n;
  state.counters["during_max_ms"] = at(during, 1.0);
  state.counters["during_p999_ms"] = at(during, 0.999);
  state.counters["during_median_ms"] = at(during, 0.5);
  state.counters["after_max_ms"] = at(after, 1.0);
  state.counters["after_median_ms"] = at(after, 0.5);
}
BENCHMARK(BM_AnswersWhileTheWholeFileIsWritten)
    ->ArgNames({"ids", "huge"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

void BM_BeginSave(benchmark::State& state) {
  const int n = int(state.range(0));
  tav_test::TempDir dir;
  tav_signal::Bindings bindings(tav_signal::Bindings::Limits{.max_ids = size_t(n), .ids_per_key = 1});
  tav_signal::WrongCodes wrong;
  const int64_t unix_now = std::time(nullptr);
  const auto now = tav_signal::Store::Clock::now();
  auto store = tav_signal::Store::open(dir.path() / "bindings", bindings, wrong, now, unix_now);
  if (!store) return state.SkipWithError(store.error().c_str());
  std::mt19937_64 rng(7);
  const uint32_t today = uint32_t(unix_now / 86400);
  tav_signal::Bindings::Key key;
  bindings.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    for (auto& b : key.bytes) b = uint8_t(rng());
    bindings.assign(std::to_string(100'000'000 + i), key, today);
  }
  // Paused guessers, half a table of records: a thousand hosts with 250 guessers each.
  for (int i = 0; i < int(tav_signal::WrongCodes::kMaxRecords / 4); ++i)
    for (int k = 0; k < 5; ++k)
      wrong.wrong(fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255),
                  std::to_string(100'000'000 + i % 1000), "192.0.2.1", now);
  std::vector<double> ms;
  for (auto _ : state) {
    // A change for the journal, so that each write begins a new one as in real use.
    bindings.assign("999999999", key, today);
    if (!store->journal(bindings, {"999999999"})) return state.SkipWithError("journal");
    const auto t0 = Clock::now();
    auto r = store->begin_save(bindings, wrong, now, unix_now);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) return state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    std::optional<tav_engine::Result<void>> ended;
    while (!(ended = store->save_ended())) std::this_thread::sleep_for(10ms);
    if (!*ended) return state.SkipWithError(ended->error().c_str());
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["ids"] = n;
  state.counters["records"] = double(wrong.records());
  state.counters["stall_max_ms"] = ms.back();
  state.counters["stall_median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_BeginSave)->ArgName("ids")->Arg(1'000'000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
