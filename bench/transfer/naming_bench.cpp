// The cost of placing one more copy of a name in a folder that already holds N copies of it
// ("same.txt", "same (1).txt" … "same (N-1).txt"), as received files are placed: a partial file
// made beside them and moved to the free name. Without the memory of the number a name was last
// given, each placement searches for the first free number; with it (as a session's disk queue
// keeps it), the next number is tried first.
//
// Per N it prints the microseconds per placement over the next 1,000 copies, without and with the
// memory (the first copy of a session with the memory costs what one without it does), and checks
// that every copy got a name of its own.
//
// Usage: naming_bench [N...]   (default 100 1000 5000 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tav_engine/transfer/naming.h"

using namespace tav_engine::transfer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPlaced = 1000;

// Microseconds per placement of kPlaced copies; -1 when a copy failed or replaced another.
double place(int n, bool remember) {
  tav_test::TempDir dir;
  std::ofstream(dir.path() / "same.txt").close();
  for (int k = 1; k < n; ++k) std::ofstream(dir.path() / ("same (" + std::to_string(k) + ").txt")).close();
  NameMemory memory;
  NameMemory* m = remember ? &memory : nullptr;
  const auto t0 = Clock::now();
  for (int k = 0; k < kPlaced; ++k) {
    auto part = create_free(dir.path(), "same.txt.part", m);
    if (!part) return -1;
    part->second.close();
    if (!rename_free(part->first, dir.path(), "same.txt", m)) return -1;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPlaced;
  size_t files = 0;
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) ++files;
  return files == static_cast<size_t>(n + kPlaced) ? us : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {100, 1000, 5000, 20000};
  std::printf("| копий в папке | на файл без памяти, мкс | на файл с памятью, мкс |\n|---|---|---|\n");
  bool ok = true;
  for (int n : counts) {
    const double without = place(n, false), with = place(n, true);
    std::printf("| %d | %.1f | %.1f |\n", n, without, with);
    std::fflush(stdout);
    ok = ok && without >= 0 && with >= 0;
  }
  return ok ? 0 : 1;
}
