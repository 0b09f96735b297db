// From a decoded picture to the viewer window showing it, on a 1920x1080 Xvfb screen: a stream of
// 1080p desktop pictures with a moving window (encoded beforehand by our encoder) goes through the
// real decoder at a steady rate into the real viewer window, fitted (the window's first size) and
// at 1:1. For each picture shown: its time in the decoded list to its time in the shown list;
// and the work behind it, as CPU time per picture decoded: the X server's (drawing) and this
// process's (decoding, the hand-over, the conversion into upload memory, the requests).
//
// Usage: viewer_decoded_to_shown [pictures per mode (240)] [pictures per second (30)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "support/process.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/viewer_win/viewer.h"
#include "tav_engine/win/convert.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/h264.h"
#include "unit/win/pictures.h"

using namespace tav_engine;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

std::vector<std::vector<uint8_t>> encode_stream(int pictures, uint32_t fps) {
  auto enc = win::Encoder::create(kW, kH, fps, 6'000'000, false);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().c_str());
    std::exit(2);
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> nv12(kW * kH * 3 / 2);
  // Thirty distinct pictures, repeated: the decoder's work per picture stays that of a busy desktop.
  for (int n = 0; n < pictures; ++n) {
    auto bgra = tav_test::desktop_bgra(kW, kH, n % 30);
    win::bgra_to_nv12_rows(bgra, 4 * kW, kW, kH, kW, kH, nv12, 0, kH);
    auto out = enc->encode(nv12, uint64_t(n) * 1'000'000 / fps, n == 0);
    if (!out) std::exit(2);
    for (auto& u : *out) units.push_back(std::move(u.data));
  }
  return units;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

// CPU time of a process in milliseconds (user + system).
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

void measure(const char* mode, bool native, const std::vector<std::vector<uint8_t>>& units, uint32_t fps,
             pid_t server) {
  viewer_win::NATIVE.store(native);
  std::thread window([] { viewer_win::run("Tavro bench", {}, {}); });
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !viewer_win::has_window() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  auto decoded = std::make_shared<win::DecodedList>();
  const double server0 = cpu_ms(server), own0 = cpu_ms(getpid());
  {
    win::Decoder dec(decoded, &viewer_win::picture_sink());
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < units.size(); ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1'000'000 / fps);
      dec.decode(units[i], i + 1, common::now_us());
    }
    std::this_thread::sleep_for(500ms);
  }
  const double server_ms = cpu_ms(server) - server0, own_ms = cpu_ms(getpid()) - own0;
  viewer_win::close();
  window.join();

  std::map<uint64_t, uint64_t> decoded_at;
  for (const auto& d : decoded->items) decoded_at[d.rtp] = d.decoded_us;
  std::vector<double> ms;
  {
    std::lock_guard lock(viewer_win::SHOWN.mu);
    for (auto [id, shown] : viewer_win::SHOWN.items)
      if (auto it = decoded_at.find(id); it != decoded_at.end() && id > 10)  // the first ones size the window
        ms.push_back(double(shown - it->second) / 1000.0);
  }
  const double n = double(std::max<size_t>(decoded->items.size(), 1));
  std::printf(
      "%-7s decoded %zu, shown %zu: decoded -> shown median %.2f ms, p95 %.2f ms, max %.2f ms; CPU per "
      "picture: X server %.2f ms, decoder + viewer %.2f ms (load %s)\n",
      mode, decoded->items.size(), ms.size(), percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0),
      server_ms / n, own_ms / n, load().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 240;
  const uint32_t fps = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 30;
  auto x = tav_test::Xvfb::start(kW, kH);
  if (!x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 2;
  }
  setenv("DISPLAY", x->display().c_str(), 1);
  const auto units = encode_stream(pictures, fps);
  measure("fitted", false, units, fps, x->pid());
  measure("1:1", true, units, fps, x->pid());
  return 0;
}
