// The host's capture path on a 1920x1080 Xvfb screen where a window moves on every frame:
//  - GrabConvertEncode: one grab, the conversion of its changed rows and the encode, in ms per
//    frame, on one thread; the medians of each step as counters;
//  - CaptureSession: the running capture (its own thread, 30 pictures per second at most): frames
//    per second, process CPU per frame, the time from a change on screen to its encoded frame
//    (changes come at random moments of the capture period, so this includes the wait for the
//    next grab) and from the grab to the encoded frame (medians).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "support/process.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/convert.h"
#include "tav_engine/win/grab.h"

// Xlib's macros clash with other names: it comes last.
#include "support/x_desk.h"

namespace {

using namespace tav_engine;
constexpr int W = 1920, H = 1080;

struct Screen {
  Screen() {
    xvfb = tav_test::Xvfb::start(W, H);
    if (!xvfb) return;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    client = std::make_unique<tav_test::Desk>(xvfb->display());
    if (!client->d) client.reset();
    if (!client) return;
    client->move_pointer(W - 1, H - 1);
    client->paint(0, 0, W, H, 0x2060A0);   // desktop
    for (int y = 20; y < H - 40; y += 18)  // lines of "text" in a window
      for (int x = 40; x < W / 2; x += 9) client->paint(x, y, 6 + (x * 7 + y) % 3, 10, 0x202020);
  }
  // The moving window of frame n.
  void move(int n) {
    const int x = 600 + (n * 16) % 800, y = 200 + (n * 9) % 500;
    client->paint(x - 16, y - 9, 400, 300, 0x2060A0);
    client->paint(x, y, 400, 300, 0xF0F0F0);
    client->paint(x, y, 400, 24, 0x3050C0);
  }
  std::optional<tav_test::Xvfb> xvfb;
  std::unique_ptr<tav_test::Desk> client;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_GrabConvertEncode(benchmark::State& st) {
  Screen s;
  if (!s.client) return st.SkipWithError("Xvfb");
  win::CAPTURED.set(std::nullopt);
  auto g = win::open_grabber(W, H);
  auto enc = win::Encoder::create(W, H, 30, 4'000'000, true);
  if (!g || !enc) return st.SkipWithError("grabber or encoder");
  std::vector<uint8_t> nv12(W * H * 3 / 2);
  (*g)->grab();
  win::bgra_to_nv12_rows((*g)->picture(), 4 * W, W, H, W, H, nv12, 0, H);
  (void)enc->encode(nv12, 0, false);
  int n = 0;
  size_t rows = 0;
  std::vector<double> grab_ms, convert_ms, encode_ms;
  for (auto _ : st) {
    st.PauseTiming();
    s.move(++n);
    st.ResumeTiming();
    const uint64_t t0 = common::now_us();
    auto band = (*g)->grab();
    const uint64_t t1 = common::now_us();
    if (!band || !band->changed) continue;
    const auto [first, end] = win::band_rows(band->first, band->end, H, H);
    rows += end - first;
    win::bgra_to_nv12_rows((*g)->picture(), 4 * W, W, H, W, H, nv12, first, end);
    const uint64_t t2 = common::now_us();
    auto units = enc->encode(nv12, uint64_t(n) * 33'333, false);
    benchmark::DoNotOptimize(units);
    const uint64_t t3 = common::now_us();
    grab_ms.push_back(double(t1 - t0) / 1000);
    convert_ms.push_back(double(t2 - t1) / 1000);
    encode_ms.push_back(double(t3 - t2) / 1000);
  }
  st.counters["rows_per_frame"] = double(rows) / double(n);
  st.counters["grab_ms"] = median(grab_ms);
  st.counters["convert_ms"] = median(convert_ms);
  st.counters["encode_ms"] = median(encode_ms);
}

void BM_CaptureSession(benchmark::State& st) {
  Screen s;
  if (!s.client) return st.SkipWithError("Xvfb");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<common::EncodedFrame> frames;
  auto cap = win::Capture::start(W, W, 30, 4'000'000, [&](common::EncodedFrame f) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  });
  if (!cap) return st.SkipWithError(cap.error().c_str());
  {  // the first keyframe
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !frames.empty(); });
  }
  int n = 0;
  std::vector<double> change_ms, grab_ms;
  size_t first_frame = 0;
  std::mt19937 rng(1);
  const double cpu0 = cpu_seconds();
  const uint64_t t0 = common::now_us();
  {
    std::lock_guard lock(mu);
    first_frame = frames.size();
  }
  for (auto _ : st) {
    // A change at a random moment of the capture period.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 33'333));
    const uint64_t changed = common::now_us();
    s.move(++n);
    std::unique_lock lock(mu);
    // The first frame captured after the change carries it.
    const bool got = cv.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return !frames.empty() && frames.back().capture_us >= changed; });
    if (!got) return st.SkipWithError("no frame after a change");
    change_ms.push_back(double(frames.back().encoded_us - changed) / 1000);
    grab_ms.push_back(double(frames.back().encoded_us - frames.back().capture_us) / 1000);
  }
  const double seconds = double(common::now_us() - t0) / 1e6;
  const double cpu = cpu_seconds() - cpu0;
  (*cap)->stop();
  const size_t count = frames.size() - first_frame;
  st.counters["fps"] = double(count) / seconds;
  st.counters["cpu_ms_per_frame"] = cpu * 1000 / double(count);
  st.counters["change_to_encoded_ms"] = median(change_ms);
  st.counters["grab_to_encoded_ms"] = median(grab_ms);
}

BENCHMARK(BM_GrabConvertEncode)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureSession)->Iterations(120)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
