// Our H.264 encoder against x264 (zero-latency tuning, one thread) on the same 1920x1080 desktop
// pictures: at the same target bit rate, with a rate ceiling for x264 equal to the target and a
// buffer of MAX_FRAME_SECONDS (ours keeps its first keyframe small by its start settings), and
// at equal bits ("same_bits": x264's target is the rate our stream of that content and target
// took, as ours may overshoot its target). Only the encoding is timed. Every byte is counted, the
// first keyframe included, and every stream is decoded afterwards by the same decoder (ours),
// which gives PSNR-Y against the source pictures.
//
// Time is wall time per frame (the latency a frame sees), CPU the whole process's per frame.
// Counters: total_kB (the whole stream), first_kB (the first keyframe), max_kB (the largest frame
// after it), psnr_y (mean over the frames, dB), psnr_first and psnr_last (the first and the last
// frame's), psnr_1s (mean over the frames from the first second on: how good the picture is once
// the stream has settled after its first keyframe). Moving content also gives kbps (the whole
// stream over its 30 fps duration); the still picture, whose frames come as the capture encodes
// it again, gives refine_kB (the mean refinement frame) instead, as a rate over such frames says
// nothing about a link.
//
// At 2 Mbit/s on an 8-core machine at load 8.4 (build/bench/pixels/codec_bench
// --benchmark_filter='BM_Encode/.*/2000000'; bytes and PSNR do not depend on the load):
//   content  encoder                    first_kB  kbps  psnr_1s
//   desktop  ours                          184    2441   33.1   (with a full first keyframe: 369, 2001, 32.9)
//            x264 superfast same_bits      122    2135   31.1
//   video    ours                          209    2437   22.9   (with a full first keyframe: 425, 2311, 24.0)
//            x264 superfast same_bits      106    2537   20.6
//   still    ours                          184       -   35.7   (a full first keyframe and five
//                                                                refinements: 369 kB, 34.6 dB last)
//            x264 superfast same_bits      189       -   34.5
#include <benchmark/benchmark.h>

#include <x264.h>

#include <functional>
#include <map>
#include <string>

#include "tav_engine/win/convert.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/h264.h"
#include "unit/win/pictures.h"

namespace {

using namespace tav_engine;
using Bytes = std::vector<uint8_t>;

constexpr size_t W = 1920, H = 1080;
constexpr size_t DISTINCT = 32;  // distinct pictures per content; the sequence runs through them
constexpr size_t FRAMES = 120;   // frames encoded per benchmark
constexpr uint32_t FPS = 30;
constexpr double MAX_FRAME_SECONDS = 0.75;
constexpr int STILL = 2;
// The capture encodes a picture that stopped changing again: at frame pace while the encoder
// settles after its first picture (our encoder: the first second), then REFINEMENTS times more
// than 79.999 ms apart, each time from the same picture.
constexpr uint64_t SETTLE_US = 1'000'000;
constexpr uint64_t REFINE_GAP_US = 80'000;
constexpr size_t REFINEMENTS = 5;
constexpr size_t SETTLE_FRAMES = (SETTLE_US * FPS + 999'999) / 1'000'000;

// When frame n is captured, in microseconds from the first.
uint64_t frame_time_us(int content, size_t n) {
  if (content != STILL || n < SETTLE_FRAMES) return n * 1'000'000 / FPS;
  return (SETTLE_FRAMES - 1) * 1'000'000 / FPS + (n - SETTLE_FRAMES + 1) * REFINE_GAP_US;
}

// Content 0: a desktop with a moving window; 1: the same with video playing in the window;
// 2: the first desktop picture standing still (the first keyframe and the refinement encodes
// that follow it while nothing changes).
const std::vector<Bytes>& pictures(int content) {
  static std::vector<Bytes> p[3];
  if (p[content].empty()) {
    for (size_t f = 0; f < (content == STILL ? 1 : DISTINCT); ++f) {
      const Bytes bgra = tav_test::desktop_bgra(W, H, static_cast<int>(f), content == 1);
      Bytes nv12(W * H * 3 / 2);
      win::bgra_to_nv12_rows(bgra, 4 * W, W, H, W, H, nv12, 0, H);
      p[content].push_back(std::move(nv12));
    }
  }
  return p[content];
}

const Bytes& picture(int content, size_t n) {
  return pictures(content)[n % pictures(content).size()];
}

struct Keep : viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override {
    spare.resize(len);
    return std::move(spare);
  }
  void present(uint64_t, uint64_t, std::vector<uint8_t> nv12, uint64_t id) override {
    spare = std::move(last);
    last = std::move(nv12);
    last_id = id;
  }
  Bytes spare, last;
  uint64_t last_id = 0;
};

double psnr_y(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < W * H; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(W * H) / se);
}

// Opens an encoder with `open`, then encodes one picture per benchmark iteration with `encode`
// (frame index in, access unit out; only this is timed, so the time is per frame). The stream
// is then decoded for the counters. Returns the stream's bits per second of 30 fps frames.
double run(benchmark::State& st, int content, const std::function<Result<void>()>& open,
           const std::function<Result<Bytes>(size_t)>& encode) {
  pictures(content);
  if (auto r = open(); !r) {
    st.SkipWithError(r.error().c_str());
    return 0;
  }
  std::vector<Bytes> stream;
  for (auto _ : st) {
    auto unit = encode(stream.size());
    if (!unit) {
      st.SkipWithError(unit.error().c_str());
      return 0;
    }
    stream.push_back(std::move(*unit));
  }
  size_t bytes = 0, largest = 0;
  for (size_t n = 0; n < stream.size(); ++n) {
    bytes += stream[n].size();
    if (n > 0) largest = std::max(largest, stream[n].size());
  }
  auto list = std::make_shared<win::DecodedList>();
  Keep keep;
  win::Decoder dec(list, &keep);
  double psnr = 0, last_psnr = 0, settled = 0;
  size_t decoded = 0, settled_n = 0;
  for (size_t n = 0; n < stream.size(); ++n) {
    if (stream[n].empty()) continue;
    dec.decode(stream[n], n + 1, 0);
    if (keep.last_id != n + 1 || keep.last.size() < W * H) continue;
    last_psnr = psnr_y(keep.last, picture(content, n));
    if (n == 0) st.counters["psnr_first"] = last_psnr;
    psnr += last_psnr;
    ++decoded;
    if (frame_time_us(content, n) >= 1'000'000) {
      settled += last_psnr;
      ++settled_n;
    }
  }
  if (decoded != stream.size()) st.SkipWithError("not every frame decoded");
  if (content == STILL) {
    if (stream.size() > 1)
      st.counters["refine_kB"] = double(bytes - stream[0].size()) / double(stream.size() - 1) / 1000;
  } else {
    st.counters["kbps"] = double(bytes) * 8 * FPS / double(stream.size()) / 1000;
  }
  st.counters["total_kB"] = double(bytes) / 1000;
  st.counters["first_kB"] = stream.empty() ? 0 : double(stream[0].size()) / 1000;
  st.counters["max_kB"] = double(largest) / 1000;
  st.counters["psnr_y"] = decoded ? psnr / double(decoded) : 0;
  st.counters["psnr_last"] = last_psnr;
  if (settled_n) st.counters["psnr_1s"] = settled / double(settled_n);
  return stream.empty() ? 0 : double(bytes) * 8 * FPS / double(stream.size());
}

// What our encoder's stream took, by content and target rate: x264 gets as much in the runs named
// "same_bits" (ours must have run before, in the same process).
std::map<std::pair<int, int64_t>, double> ours_rate;

void BM_Encode_Ours(benchmark::State& st, int content) {
  const uint32_t bitrate = static_cast<uint32_t>(st.range(0));
  std::optional<win::Encoder> enc;
  auto open = [&]() -> Result<void> {
    auto e = win::Encoder::create(W, H, FPS, bitrate, false);
    if (!e) return fail(e.error());
    enc.emplace(std::move(*e));
    return {};
  };
  ours_rate[{content, st.range(0)}] = run(st, content, open, [&](size_t n) -> Result<Bytes> {
    auto units = enc->encode(picture(content, n), frame_time_us(content, n), false);
    if (!units) return fail(units.error());
    Bytes out;
    for (auto& u : *units) out.insert(out.end(), u.data.begin(), u.data.end());
    return out;
  });
}

void BM_Encode_X264(benchmark::State& st, int content, const char* preset, bool same_bits) {
  int kbps = static_cast<int>(st.range(0) / 1000);
  if (same_bits) {
    const auto ours = ours_rate.find({content, st.range(0)});
    if (ours == ours_rate.end())
      return st.SkipWithError("our encoder's run of this content and rate is missing");
    kbps = static_cast<int>(ours->second / 1000);
  }
  x264_param_t p;
  x264_param_default_preset(&p, preset, "zerolatency");
  p.i_width = W;
  p.i_height = H;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = FPS;
  p.i_fps_den = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = static_cast<int>(kbps * MAX_FRAME_SECONDS);
  p.i_keyint_max = FPS * 10;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  x264_param_apply_profile(&p, "main");
  x264_t* h = nullptr;
  auto open = [&]() -> Result<void> {
    h = x264_encoder_open(&p);
    if (!h) return fail("x264_encoder_open");
    return {};
  };
  run(st, content, open, [&](size_t n) -> Result<Bytes> {
    Bytes& pic = const_cast<Bytes&>(picture(content, n));
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = pic.data();
    in.img.i_stride[0] = W;
    in.img.plane[1] = pic.data() + W * H;
    in.img.i_stride[1] = W;
    // Frame counts, not times: in zero-latency mode its rate control gives every frame the
    // same share of the rate at its frame rate (a time-based one would hold each frame back
    // until the next one tells its duration, which a zero-latency encoder cannot do).
    in.i_pts = static_cast<int64_t>(n);
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(h, &nals, &count, &in, &out);
    if (size < 0) return fail("x264_encoder_encode");
    // Zero latency: every picture comes out at once, its NAL units back to back.
    return size > 0 ? Bytes(nals[0].p_payload, nals[0].p_payload + size) : Bytes{};
  });
  if (h) x264_encoder_close(h);
}

void BM_Decode_Ours(benchmark::State& st) {
  auto enc = win::Encoder::create(W, H, FPS, 4'000'000, false);
  if (!enc) return st.SkipWithError(enc.error().c_str());
  std::vector<Bytes> stream;
  for (size_t f = 0; f < FRAMES; ++f) {
    auto units = enc->encode(picture(0, f), f * 1'000'000 / FPS, false);
    for (auto& u : *units) stream.push_back(std::move(u.data));
  }
  auto list = std::make_shared<win::DecodedList>();
  Keep keep;
  std::optional<win::Decoder> dec;
  size_t n = 0;
  for (auto _ : st) {
    if (n % stream.size() == 0) {  // start over at the keyframe
      st.PauseTiming();
      dec.emplace(list, &keep);
      list->items.clear();
      st.ResumeTiming();
    }
    dec->decode(stream[n % stream.size()], n, 0);
    ++n;
  }
}

const int registered = [] {
  const char* contents[] = {"desktop", "video", "still"};
  for (int c = 0; c < 3; ++c) {
    const size_t frames = c == STILL ? SETTLE_FRAMES + REFINEMENTS : FRAMES;
    for (int64_t rate : {2'000'000, 6'000'000}) {
      auto name = [&](const std::string& enc) { return "BM_Encode/" + enc + "/" + contents[c]; };
      benchmark::RegisterBenchmark(name("ours").c_str(), BM_Encode_Ours, c)
          ->Arg(rate)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(frames)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
      for (bool same_bits : {false, true})
        for (const char* preset : {"ultrafast", "superfast", "veryfast"})
          benchmark::RegisterBenchmark(
              name(std::string("x264_") + preset + (same_bits ? "_same_bits" : "")).c_str(), BM_Encode_X264,
              c, preset, same_bits)
              ->Arg(rate)
              ->Unit(benchmark::kMillisecond)
              ->Iterations(frames)
              ->MeasureProcessCPUTime()
              ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("BM_Decode_Ours", BM_Decode_Ours)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
