// Encoding 1920x1080 desktop pictures with our encoder and with x264 (zero-latency tuning) at the
// same bit rate, and decoding our stream. Counters: bytes per frame and the mean luma-and-chroma
// PSNR of the encoded pictures.
#include <benchmark/benchmark.h>

#include <x264.h>

#include "tav_engine/win/convert.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/h264.h"
#include "unit/win/pictures.h"

namespace {

using namespace tav_engine;
using Bytes = std::vector<uint8_t>;

constexpr size_t W = 1920, H = 1080, FRAMES = 16;
constexpr uint32_t FPS = 30;

const std::vector<Bytes>& pictures() {
  static const std::vector<Bytes> p = [] {
    std::vector<Bytes> v;
    for (size_t f = 0; f < FRAMES; ++f) {
      const Bytes bgra = tav_test::desktop_bgra(W, H, static_cast<int>(f));
      Bytes nv12(W * H * 3 / 2);
      win::bgra_to_nv12_rows(bgra, 4 * W, W, H, W, H, nv12, 0, H);
      v.push_back(std::move(nv12));
    }
    return v;
  }();
  return p;
}

struct Keep : viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override {
    spare.resize(len);
    return std::move(spare);
  }
  void present(uint64_t, uint64_t, std::vector<uint8_t> nv12, uint64_t id) override {
    last = std::move(nv12);
    last_id = id;
  }
  Bytes spare, last;
  uint64_t last_id = 0;
};

void BM_Encode_Ours(benchmark::State& st) {
  const uint32_t bitrate = static_cast<uint32_t>(st.range(0));
  auto enc = win::Encoder::create(W, H, FPS, bitrate, true);
  if (!enc) return st.SkipWithError(enc.error().c_str());
  auto list = std::make_shared<win::DecodedList>();
  Keep keep;
  win::Decoder dec(list, &keep);
  size_t bytes = 0, n = 0;
  double psnr = 0;
  // The first keyframe is not part of the steady state being measured.
  auto first = enc->encode(pictures()[0], 0, false);
  if (!first) return st.SkipWithError(first.error().c_str());
  for (auto& u : *first) dec.decode(u.data, 0, 0);
  n = 1;
  for (auto _ : st) {
    auto units = enc->encode(pictures()[n % FRAMES], n * 1'000'000 / FPS, false);
    st.PauseTiming();
    for (auto& u : *units) {
      bytes += u.data.size();
      dec.decode(u.data, n, 0);
    }
    if (keep.last_id == n) psnr += tav_test::psnr(keep.last, pictures()[n % FRAMES]);
    ++n;
    st.ResumeTiming();
  }
  st.counters["bytes_per_frame"] = double(bytes) / double(n - 1);
  st.counters["psnr_db"] = psnr / double(n - 1);
}

void BM_Encode_X264(benchmark::State& st) {
  const int kbps = static_cast<int>(st.range(0) / 1000);
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  p.i_width = W;
  p.i_height = H;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = FPS;
  p.i_fps_den = 1;
  p.i_threads = 1;  // our encoder runs on one thread too
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps / static_cast<int>(FPS);
  p.i_keyint_max = FPS * 10;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.analyse.b_psnr = 1;
  x264_param_apply_profile(&p, "main");
  x264_t* h = x264_encoder_open(&p);
  if (!h) return st.SkipWithError("x264_encoder_open");
  size_t bytes = 0, n = 0, with_psnr = 0;
  double psnr = 0;
  bool first = true;
  for (auto _ : st) {
    Bytes& pic = const_cast<Bytes&>(pictures()[n % FRAMES]);
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = pic.data();
    in.img.i_stride[0] = W;
    in.img.plane[1] = pic.data() + W * H;
    in.img.i_stride[1] = W;
    in.i_pts = static_cast<int64_t>(n);
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(h, &nals, &count, &in, &out);
    if (size > 0 && !first) {  // as above, the first keyframe is left out of the counters
      bytes += static_cast<size_t>(size);
      psnr += out.prop.f_psnr_avg;
      ++with_psnr;
    }
    first = false;
    ++n;
  }
  x264_encoder_close(h);
  st.counters["bytes_per_frame"] = double(bytes) / double(n - 1);
  st.counters["psnr_db"] = with_psnr ? psnr / double(with_psnr) : 0;
}

void BM_Decode_Ours(benchmark::State& st) {
  auto enc = win::Encoder::create(W, H, FPS, 4'000'000, true);
  if (!enc) return st.SkipWithError(enc.error().c_str());
  std::vector<Bytes> stream;
  for (size_t f = 0; f < 4 * FRAMES; ++f) {
    auto units = enc->encode(pictures()[f % FRAMES], f * 1'000'000 / FPS, false);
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
      st.ResumeTiming();
    }
    dec->decode(stream[n % stream.size()], n, 0);
    ++n;
  }
}

BENCHMARK(BM_Encode_Ours)->Arg(2'000'000)->Arg(6'000'000)->Iterations(90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_X264)->Arg(2'000'000)->Arg(6'000'000)->Iterations(90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
