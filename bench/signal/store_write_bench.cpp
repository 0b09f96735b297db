// tav-signal's answers while it writes its whole file of 1,000,000 IDs, each with a key of its own
// as in real use: a client asks again and again, one question at a time, from the server's start
// until the write has landed (its journal folded in) and as long again after it. The longest wait
// for an answer during the write is the longest the event loop stood still for it (the fork of the
// writer); the median and the 99.9th percentile show what the writer costs every answer.
//
// `huge`: the server's heap in huge pages (as it starts by default) or in small ones (as an
// administrator's GLIBC_TUNABLES=glibc.malloc.hugetlb=0 keeps it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <fmt/format.h>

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

}  // namespace

BENCHMARK_MAIN();
