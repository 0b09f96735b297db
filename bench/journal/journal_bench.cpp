// The journal at its working size (near the 512 KiB trimming limit, records like the shell's) and
// the hashing of a build: one append without a trim, one append that trims, reading the journal
// for the page, the support report, and SHA-256 of a file (MB/s).
#include <benchmark/benchmark.h>

#include <fstream>

#include "support/process.h"
#include "tav_engine/journal/journal.h"
#include "tav_engine/update/update.h"

namespace {

namespace journal = tav_engine::journal;
using tav_engine::common::Json;

// Only "at" changes with n, so every record dumps to almost the same length, which the size
// arithmetic in fill depends on.
Json record(int n) {
  return Json{{"at", 1'700'000'000 + n},
              {"dir", "in"},
              {"peer", "Иван Петров"},
              {"device", "ivan · IVAN-PC · Windows 11 Pro"},
              {"id", "123 456 789"},
              {"took", "12 мин 5 с"},
              {"result", "отключено на том компьютере"},
              {"files_in", 2},
              {"files_out", 0}};
}

// A journal just below the trimming limit.
void fill(const std::filesystem::path& dir) {
  // trunc makes each call rebuild the journal from empty, so BM_AppendThatTrims can refill after
  // the appends of the previous iteration.
  std::ofstream out(dir / "journal.jsonl", std::ios::binary | std::ios::trunc);
  size_t size = 0;
  for (int n = 0;; ++n) {
    std::string line = tav_engine::common::json_dump(record(n)) + "\n";
    // The loop stops once two more lines would pass 524,288 bytes: with 300-byte lines the final
    // size lies between 523,689 and 523,988, so one more line still fits and a second crosses the
    // limit.
    if (size + 2 * line.size() > 524'288) break;
    out << line;
    size += line.size();
  }
}

void BM_AppendWithoutTrim(benchmark::State& state) {
  tav_test::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the file every 50 appends, outside the timing, keeps the journal at a few tens of
    // kilobytes, far below the trimming size.
    if (n % 50 == 0) std::filesystem::remove(dir.path() / "journal.jsonl");
    state.ResumeTiming();
    journal::append(dir.path(), record(n++));
  }
}
BENCHMARK(BM_AppendWithoutTrim);

void BM_AppendThatTrims(benchmark::State& state) {
  tav_test::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The refill is untimed, so every timed pair of appends starts from the same near-limit
    // journal, and the second append is the one that crosses it.
    fill(dir.path());
    state.ResumeTiming();
    journal::append(dir.path(), record(n++));
    journal::append(dir.path(), record(n++));
  }
}
BENCHMARK(BM_AppendThatTrims)->Unit(benchmark::kMillisecond);

void BM_LoadFullJournal(benchmark::State& state) {
  tav_test::TempDir dir;
  fill(dir.path());
  // DoNotOptimize keeps the loaded journal from being discarded by the compiler.
  for (auto _ : state) benchmark::DoNotOptimize(journal::load(dir.path()));
}
BENCHMARK(BM_LoadFullJournal)->Unit(benchmark::kMillisecond);

void BM_SupportReport(benchmark::State& state) {
  tav_test::TempDir dir;
  fill(dir.path());
  std::filesystem::create_directories(dir.path() / "sessions");
  for (int i = 0; i < 100; ++i)
    std::ofstream(dir.path() / "sessions" / (std::to_string(1'700'000'000 + i) + ".md"))
        << std::string(8'000, 'r');
  for (auto _ : state) benchmark::DoNotOptimize(journal::support_report(dir.path(), "Версия: 1.1.0"));
}
BENCHMARK(BM_SupportReport)->Unit(benchmark::kMillisecond);

void BM_FileSha256(benchmark::State& state) {
  tav_test::TempDir dir;
  const auto path = dir.path() / "build";
  // The 64 << 20 = 67,108,864-byte file is written once, before the timed loop.
  std::ofstream(path, std::ios::binary) << std::string(64 << 20, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(tav_engine::update::file_sha256(path));
  // Iterations times the file size lets the library report bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
