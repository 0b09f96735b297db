// The media path of one 1080p screen stream in one process, keyframe-heavy (every other unit a
// keyframe, busy content): packetize + protect on the sender, unprotect + reassemble on the receiver.
// Reports CPU time per frame and per megabyte of H.264, and, for scale, the encoder's own time per
// frame on the same pictures.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tav_engine/win/convert.h"
#include "tav_engine/win/h264.h"
#include "tav_rtc/rtp/session.h"
#include "unit/rtp/h264_units.h"

namespace {

using namespace tav_rtc::rtp;

const std::vector<tav_test::H264Unit>& units() {
  static auto u = tav_test::encode_units(1920, 1080, 16, 2, 8'000'000, true);
  return u;
}

SrtpKeys keys(bool first, SrtpProfile profile) {
  size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
  std::vector<uint8_t> k1(16, 1), s1(salt, 2), k2(16, 3), s2(salt, 4);
  return first ? SrtpKeys{profile, k1, s1, k2, s2} : SrtpKeys{profile, k2, s2, k1, s1};
}

struct Ends {
  std::optional<Session> tx, rx;
  explicit Ends(SrtpProfile profile, tav_rtc::Instant now) {
    SessionConfig a, b;
    a.tracks = {{"0", tav_rtc::MediaKind::Video, true, false, 0, {102}, {}, true}};
    b.tracks = {{"0", tav_rtc::MediaKind::Video, false, true, 0, {102}, {}, true}};
    a.mid_extension = b.mid_extension = 4;
    tx.emplace(*Session::create(a, keys(true, profile), now));
    rx.emplace(*Session::create(b, keys(false, profile), now));
  }
};

void run(benchmark::State& state, bool send, bool receive) {
  const auto profile = state.range(0) ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  (void)units();  // encoded once, outside the timing
  tav_rtc::Instant now{std::chrono::seconds(10)};
  Ends e(profile, now);
  size_t i = 0;
  uint32_t ts = 0;
  std::vector<std::vector<uint8_t>> wire;
  for (auto _ : state) {
    const auto& u = units()[i++ % units().size()];
    now += std::chrono::milliseconds(33);
    ts += 3000;
    if (!send) state.PauseTiming();
    if (!e.tx->write(now, "0", 102, ts, u.data)) state.SkipWithError("write failed");
    wire.clear();
    while (auto d = e.tx->poll_transmit()) wire.push_back(std::move(*d));
    if (!send) state.ResumeTiming();
    if (!receive) continue;
    for (auto& d : wire) e.rx->handle_rtp(now, d);
    size_t got = 0;
    while (auto ev = e.rx->poll_event()) got += std::holds_alternative<Received>(*ev);
    if (got != 1) state.SkipWithError("unit not reassembled");
    benchmark::DoNotOptimize(got);
  }
  size_t total = 0;
  for (auto& u : units()) total += u.data.size();
  const double per_frame = double(total) / double(units().size());
  state.counters["frame"] = benchmark::Counter(double(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MB"] = benchmark::Counter(double(state.iterations()) * per_frame / 1e6,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["avg_frame_kB"] = per_frame / 1e3;
}

void BM_SendPath(benchmark::State& s) {
  run(s, true, false);
}
void BM_ReceivePath(benchmark::State& s) {
  run(s, false, true);
}
void BM_BothEnds(benchmark::State& s) {
  run(s, true, true);
}

// The encoder on the same kind of pictures, to put the media path's cost in proportion: only the
// encode is timed (the pictures are made and converted and the encoder is created beforehand).
void BM_EncoderForScale(benchmark::State& state) {
  constexpr uint32_t w = 1920, h = 1080;
  std::vector<std::vector<uint8_t>> pictures;
  for (int f = 0; f < 4; ++f) {
    auto bgra = tav_test::desktop_bgra(w, h, f, true);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    if (!tav_engine::win::bgra_to_nv12_rows(bgra, 4 * size_t(w), w, h, w, h, nv12, 0, h)) {
      state.SkipWithError("conversion failed");
      return;
    }
    pictures.push_back(std::move(nv12));
  }
  auto enc = tav_engine::win::Encoder::create(w, h, 30, 8'000'000, false);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  uint64_t f = 0;
  for (auto _ : state) {
    auto units = enc->encode(pictures[f % pictures.size()], f * 33'333, f % 2 == 0);
    benchmark::DoNotOptimize(units);
    ++f;
  }
  state.counters["frame"] = benchmark::Counter(double(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Argument: 0 = AES-CM with HMAC-SHA1-80, 1 = AES-GCM.
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivePath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BothEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderForScale)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
