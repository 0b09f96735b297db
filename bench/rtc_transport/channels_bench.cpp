// Throughput of one data channel between two endpoints wired back to back in memory: DCEP, SCTP
// (usrsctp) and DTLS on both sides, in real time and CPU time per MB.
#include <benchmark/benchmark.h>

#include <ctime>

#include "unit/rtc_transport/link.h"

namespace {

void ChannelThroughput(benchmark::State& state) {
  const size_t message = static_cast<size_t>(state.range(0));
  const size_t per_iteration = 64u << 20;
  const size_t window = 4u << 20;  // kept buffered on the sender, as a file transfer does
  tav_test::Link link;
  if (!link.connect()) {
    state.SkipWithError("no connection");
    return;
  }
  auto id = *link.a.channels->open({"clip", "", true});
  link.step();
  auto& sender = *link.a.channels;
  std::vector<uint8_t> chunk(message, 0x5a);
  size_t received = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::clock_t c0 = std::clock();
    received = 0;
    size_t sent = 0;
    for (int idle = 0; received < per_iteration && idle < 1000;) {
      while (sent < per_iteration && sender.buffered_amount(id) < window) {
        if (!sender.write(id, chunk, true)) break;
        sent += chunk.size();
      }
      link.step();
      size_t before = received;
      for (auto& e : link.b.events)
        if (auto* m = std::get_if<tav_rtc::channel::Message>(&e)) received += m->data.size();
      link.b.events.clear();
      link.a.events.clear();
      if (received == before) {
        link.tick();
        ++idle;
      }
    }
    cpu_seconds += double(std::clock() - c0) / CLOCKS_PER_SEC;
    if (received < per_iteration) state.SkipWithError("transfer stalled");
  }
  double mb = double(per_iteration) * double(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(per_iteration * state.iterations()));
  state.counters["cpu_ms_per_MB"] = cpu_seconds * 1000 / mb;
}

BENCHMARK(ChannelThroughput)
    ->Arg(8 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
