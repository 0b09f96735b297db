// Throughput of one data channel between two endpoints wired back to back in memory: DCEP, SCTP
// (usrsctp) and DTLS on both sides, in real time and CPU time per MB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "unit/rtc_transport/link.h"

namespace {

// Runs both endpoints on the calling thread: each round tops up the sender's buffer, takes one
// link step and counts the bytes that b's Message events carry, so CPU time covers both sides
// together.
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
  // One step before the timed loop lets the channel open cross between the endpoints.
  link.step();
  auto& sender = *link.a.channels;
  std::vector<uint8_t> chunk(message, 0x5a);
  size_t received = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::clock_t c0 = std::clock();
    received = 0;
    size_t sent = 0;
    // idle grows on every step that delivered nothing and is never reset, so 1000 such steps in
    // total end the iteration as stalled.
    for (int idle = 0; received < per_iteration && idle < 1000;) {
      // The check comes before each write, so buffering can exceed the window by up to one chunk:
      // 3.9 MiB buffered with 256 KiB messages ends near 4.15 MiB.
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
      // Only a step that brought no bytes calls link.tick and counts as idle.
      if (received == before) {
        link.tick();
        ++idle;
      }
    }
    cpu_seconds += double(std::clock() - c0) / CLOCKS_PER_SEC;
    if (received < per_iteration) state.SkipWithError("transfer stalled");
  }
  // Decimal megabytes: 64 MiB per iteration counts as about 67.1 MB.
  double mb = double(per_iteration) * double(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(per_iteration * state.iterations()));
  state.counters["cpu_ms_per_MB"] = cpu_seconds * 1000 / mb;
}

// The same with each endpoint on its own thread, as two copies of the program on one machine run: datagrams
// cross between the threads through locked queues.
struct Wire {
  // A Wire carries one direction; take swaps out the whole queue under the lock, so datagrams are
  // handled while the lock is free.
  std::mutex mu;
  std::deque<std::vector<uint8_t>> q;
  void put(std::vector<uint8_t> d) {
    std::lock_guard l(mu);
    q.push_back(std::move(d));
  }
  std::deque<std::vector<uint8_t>> take() {
    std::lock_guard l(mu);
    return std::exchange(q, {});
  }
};

// One turn for one endpoint: incoming datagrams first, then events and channel flushes around any
// due timeout, and finally every datagram DTLS has ready goes onto the outgoing wire.
void run_side(tav_test::Endpoint& e, Wire& in, Wire& out) {
  auto now = tav_test::TestClock::now();
  for (auto& d : in.take()) e.dtls.handle_input(now, d);
  e.on_dtls_events(now);
  e.flush_channels();
  if (e.channels && e.channels->poll_timeout() <= now) e.channels->handle_timeout(now);
  e.flush_channels();
  while (auto d = e.dtls.poll_transmit()) out.put(std::move(*d));
}

void ChannelThroughputTwoThreads(benchmark::State& state) {
  const size_t message = static_cast<size_t>(state.range(0));
  const size_t per_iteration = 256u << 20;
  const size_t window = 4u << 20;
  tav_test::Link link;
  if (!link.connect()) {
    state.SkipWithError("no connection");
    return;
  }
  auto id = *link.a.channels->open({"clip", "", true});
  link.step();
  link.a.events.clear();
  link.b.events.clear();
  std::vector<uint8_t> chunk(message, 0x5a);
  for (auto _ : state) {
    // Wires, counters and the receiver thread are created inside each timed iteration.
    Wire to_b, to_a;
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
      // The receiver spins until stop, yielding when a turn brings no bytes.
      while (!stop) {
        run_side(link.b, to_b, to_a);
        size_t got = 0;
        for (auto& e : link.b.events)
          if (auto* m = std::get_if<tav_rtc::channel::Message>(&e)) got += m->data.size();
        link.b.events.clear();
        if (got)
          received += got;
        else
          std::this_thread::yield();
      }
    });
    size_t sent = 0;
    auto start = std::chrono::steady_clock::now();
    // Ends when everything arrived or after 30 s; only the first case passes the check below.
    while (received < per_iteration && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      auto& ch = *link.a.channels;
      while (sent < per_iteration && ch.buffered_amount(id) < window && ch.write(id, chunk, true))
        sent += chunk.size();
      run_side(link.a, to_a, to_b);
      link.a.events.clear();
    }
    // stop is set and the thread joined before received is checked, so the thread no longer
    // touches link.b.
    stop = true;
    receiver.join();
    if (received < per_iteration) state.SkipWithError("transfer stalled");
  }
  state.SetBytesProcessed(static_cast<int64_t>(per_iteration * state.iterations()));
}

BENCHMARK(ChannelThroughputTwoThreads)
    ->Arg(8 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(ChannelThroughput)
    ->Arg(8 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
