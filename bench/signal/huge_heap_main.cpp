// The entry of the benchmarks that measure the server's tables as the server holds them: the heap on
// huge pages, as the server's own start puts it, before any table is made.
#include <benchmark/benchmark.h>

#include "huge_heap.h"

int main(int argc, char** argv) {
  tav_signal::heap_in_huge_pages(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
