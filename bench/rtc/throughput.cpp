// Data-channel throughput between two in-process connections over the in-memory network: the real
// time and CPU time it takes to move bytes through SCTP, DTLS and ICE on both sides.
#include <benchmark/benchmark.h>

#include <ctime>

#include "support/rtc_net.h"

using namespace tav_rtc;
using namespace std::chrono_literals;

namespace {

std::optional<ChannelId> open_channel(const tav_test::RtcNet::Node& n, const std::string& label) {
  for (auto& e : n.events)
    if (auto* o = std::get_if<ChannelOpen>(&e); o && o->label == label) return o->id;
  return std::nullopt;
}

void DataChannelThroughput(benchmark::State& state) {
  const size_t message = static_cast<size_t>(state.range(0));
  const size_t per_iteration = 32u << 20;  // bytes moved per iteration
  const size_t window = 4u << 20;          // kept buffered on the sender, as a file transfer does
  tav_test::RtcNet net;
  auto& a = net.add("10.0.0.1:1000");
  auto& b = net.add("10.0.0.2:2000");
  auto offer = a.rtc.create_offer(default_offer_spec());
  auto answer = b.rtc.accept_offer(offer->sdp);
  (void)a.rtc.accept_answer(std::move(offer->pending), answer->sdp);
  if (!net.run_until([&] { return open_channel(a, "clip") && open_channel(b, "clip"); }, 30s)) {
    state.SkipWithError("no connection");
    return;
  }
  ChannelId clip = *open_channel(a, "clip");
  size_t received = 0;
  b.on_event = [&](const Event& e) {
    if (auto* d = std::get_if<ChannelData>(&e)) received += d->data.size();
  };
  std::vector<uint8_t> chunk(message, 0x5a);
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::clock_t c0 = std::clock();
    received = 0;
    size_t sent = 0;
    while (received < per_iteration) {
      while (sent < per_iteration && a.rtc.channel_buffered_amount(clip) < window) {
        if (!a.rtc.channel_write(clip, chunk, true)) break;
        sent += chunk.size();
      }
      if (!net.step(net.now() + 10s)) break;
      b.events.clear();
    }
    cpu_seconds += double(std::clock() - c0) / CLOCKS_PER_SEC;
    if (received < per_iteration) state.SkipWithError("transfer stalled");
  }
  double mb = double(per_iteration) * double(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(per_iteration * state.iterations()));
  state.counters["cpu_ms_per_MB"] = cpu_seconds * 1000 / mb;
}

BENCHMARK(DataChannelThroughput)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
