// BGRA to NV12 (same size and scaled) and NV12 to BGRA, ours against libyuv in the same run.
//
// BM_ToNv12_ByTurns/1920/1080 times ours and libyuv's ARGBToNV12 call by call, in a random order
// within each pair of calls, so that both see the same stretch of machine load and neither always
// runs on the caches the other left. Counters: ours_ms and libyuv_ms (medians of the single
// calls), ratio (ours_ms / libyuv_ms) and pair_ratio (the median of the ratios of the calls of one
// turn). Run it alone for a ratio: --benchmark_filter=ByTurns.
//   scripts/bench-ab --base REV --rounds 4 --grep 'ByTurns|load' bench/pixels/pixels_bench
//   --benchmark_filter=ByTurns, REV the commit before the AVX-512 rows (AMD EPYC, 8 cores, load
//   10-13): ratio 1.08, 1.07, 0.92, 1.08 with the AVX2 rows; 0.73, 0.75, 0.72, 0.70 with the
//   AVX-512 ones (and 0.59, 0.60 in two later runs alone at load 11-12).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "tav_engine/win/convert.h"
#include "unit/win/pictures.h"

namespace {

using namespace tav_engine::win;
using Bytes = std::vector<uint8_t>;

constexpr size_t SW = 1920, SH = 1080;
const Bytes& source() {
  static const Bytes s = tav_test::desktop_bgra(SW, SH, 3);
  return s;
}

void ours(benchmark::State& st, size_t dw, size_t dh, bool scalar) {
  Bytes dst(dw * dh * 3 / 2);
  auto f = scalar ? bgra_to_nv12_rows_scalar : bgra_to_nv12_rows;
  for (auto _ : st) {
    f(source(), 4 * SW, SW, SH, dw, dh, dst, 0, dh);
    benchmark::DoNotOptimize(dst.data());
  }
}

void libyuv_ref(benchmark::State& st, size_t dw, size_t dh) {
  Bytes scaled(4 * dw * dh);
  Bytes dst(dw * dh * 3 / 2);
  for (auto _ : st) {
    const uint8_t* argb = source().data();
    int stride = 4 * SW;
    if (dw != SW || dh != SH) {
      libyuv::ARGBScale(argb, stride, SW, SH, scaled.data(), 4 * dw, dw, dh, libyuv::kFilterBox);
      argb = scaled.data();
      stride = 4 * dw;
    }
    libyuv::ARGBToNV12(argb, stride, dst.data(), dw, dst.data() + dw * dh, dw, dw, dh);
    benchmark::DoNotOptimize(dst.data());
  }
}

void BM_ToNv12_Ours(benchmark::State& st) {
  ours(st, st.range(0), st.range(1), false);
}
void BM_ToNv12_OursScalar(benchmark::State& st) {
  ours(st, st.range(0), st.range(1), true);
}
void BM_ToNv12_Libyuv(benchmark::State& st) {
  libyuv_ref(st, st.range(0), st.range(1));
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_ToNv12_ByTurns(benchmark::State& st) {
  const size_t w = st.range(0), h = st.range(1);
  Bytes mine(w * h * 3 / 2), theirs(w * h * 3 / 2);
  std::mt19937 rng(std::random_device{}());
  std::vector<double> a, b, pair;
  auto timed = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  auto run_ours = [&] {
    bgra_to_nv12_rows(source(), 4 * SW, SW, SH, w, h, mine, 0, h);
    benchmark::DoNotOptimize(mine.data());
  };
  auto run_libyuv = [&] {
    libyuv::ARGBToNV12(source().data(), 4 * SW, theirs.data(), w, theirs.data() + w * h, w, w, h);
    benchmark::DoNotOptimize(theirs.data());
  };
  for (auto _ : st) {
    double ta = 0, tb = 0;
    if (rng() & 1) {
      ta = timed(run_ours);
      tb = timed(run_libyuv);
    } else {
      tb = timed(run_libyuv);
      ta = timed(run_ours);
    }
    a.push_back(ta);
    b.push_back(tb);
    pair.push_back(ta / tb);
  }
  st.counters["ours_ms"] = median(a);
  st.counters["libyuv_ms"] = median(b);
  st.counters["ratio"] = median(a) / median(b);
  st.counters["pair_ratio"] = median(pair);
}
BENCHMARK(BM_ToNv12_ByTurns)->Args({1920, 1080})->Iterations(400)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ToNv12_Ours)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToNv12_OursScalar)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToNv12_Libyuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

const Bytes& nv12() {
  static const Bytes n = [] {
    Bytes d(SW * SH * 3 / 2);
    bgra_to_nv12_rows(source(), 4 * SW, SW, SH, SW, SH, d, 0, SH);
    return d;
  }();
  return n;
}

void BM_ToBgra_Ours(benchmark::State& st) {
  Bytes out(4 * SW * SH);
  for (auto _ : st) {
    nv12_to_bgra(nv12(), SW, SH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_ToBgra_Libyuv(benchmark::State& st) {
  Bytes out(4 * SW * SH);
  for (auto _ : st) {
    libyuv::NV12ToARGB(nv12().data(), SW, nv12().data() + SW * SH, SW, out.data(), 4 * SW, SW, SH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ToBgra_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToBgra_Libyuv)->Unit(benchmark::kMillisecond);

// The decoder's planar pictures, as the viewer converts them.
const Bytes& i420() {
  static const Bytes n = [] {
    Bytes d(SW * SH * 3 / 2);
    const uint8_t* uv = nv12().data() + SW * SH;
    for (size_t k = 0; k < SW * SH / 2; ++k) d[SW * SH + (k % 2) * (SW * SH / 4) + k / 2] = uv[k];
    std::copy_n(nv12().begin(), SW * SH, d.begin());
    return d;
  }();
  return n;
}

void BM_I420ToBgra_Ours(benchmark::State& st) {
  Bytes out(4 * SW * SH);
  for (auto _ : st) {
    i420_to_bgra(i420(), SW, SH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_I420ToBgra_OursScalar(benchmark::State& st) {
  Bytes out(4 * SW * SH);
  for (auto _ : st) {
    i420_to_bgra_scalar(i420(), SW, SH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_I420ToBgra_Libyuv(benchmark::State& st) {
  Bytes out(4 * SW * SH);
  const uint8_t* u = i420().data() + SW * SH;
  for (auto _ : st) {
    libyuv::I420ToARGB(i420().data(), SW, u, SW / 2, u + SW * SH / 4, SW / 2, out.data(), 4 * SW, SW, SH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_I420ToBgra_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToBgra_OursScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToBgra_Libyuv)->Unit(benchmark::kMillisecond);

}  // namespace
