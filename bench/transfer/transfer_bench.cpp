// A file sent from the host to the operator while the host's screen streams, two session_driver
// processes over tav-signal on loopback (direct path):
//
// 1. the video alone for a while: capture → decoded picture (median, 95%) from the operator's report;
// 2. the same with the file sent at the start: the time until the sender reports it delivered,
//    against the ideal of the transfer budget (100 KiB/s at the start, +40 % each second, at most
//    2.5 MiB/s), the file compared byte for byte, and the video's latency over that session.
//
// Usage: transfer_bench [MiB (200)] [seconds of the video-only run (30)]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/driver_run.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

// Seconds the budget needs for `bytes`: one second at each rate, 100 KiB/s raised by 40 % every
// second up to 2.5 MiB/s.
double ideal_seconds(double bytes) {
  double rate = 102'400, t = 0;
  while (bytes > rate) {
    bytes -= rate;
    t += 1;
    rate = std::min(rate * 1.4, 2'621'440.0);
  }
  return t + bytes / rate;
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), std::streamsize(bx.size()));
    y.read(by.data(), std::streamsize(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
}

struct Run {
  std::string median, p95, decoded, mbps;
  double transfer_s = 0;
  bool intact = false;
  std::string error;
};

// One session; with `file` the host sends it once the session started and the operator closes as
// soon as it has it, else the operator closes after `seconds`.
Run session(const SignalServer& signal, const std::string& display,
            const std::optional<std::filesystem::path>& file, int seconds) {
  Run r;
  auto demo = Process::start({TAV_DEMO_SCREEN}, {{"DISPLAY", display}});
  DriverRun host, op;
  TempDir downloads;
  static int run_no = 0;
  const std::string id = "5560000" + std::to_string(10 + run_no++);
  std::map<std::string, std::string> env = {{"TAV_SERVER", signal.ws_url()},
                                            {"DISPLAY", display},
                                            {"TAV_NO_TURN", "1"},
                                            {"TAV_DOWNLOADS", downloads.path().string()}};
  auto start = [&](DriverRun& s, std::vector<std::string> args) {
    args.insert(args.end(), {"--report", s.report.string(), "--time-limit", "900"});
    s.start(args, env);
  };
  std::vector<std::string> host_args = {SESSION_DRIVER, "host", id, "--code", "246810", "--approve", "yes"};
  if (file) host_args.insert(host_args.end(), {"--send-file", file->string()});
  start(host, host_args);
  if (!host.wait_for("EVENT Ready", 1, 30s)) return r.error = "host not ready: " + host.output(), r;
  std::vector<std::string> op_args = {SESSION_DRIVER, "operator", id, "--code", "246810"};
  if (file) {
    op_args.push_back("--close-when-received");
  } else {
    op_args.insert(op_args.end(), {"--close-after-ms", std::to_string(seconds * 1000)});
  }
  start(op, op_args);
  if (!host.wait_for("TRANSFER Running 0", 1, 30s) && file)
    return r.error = "the file was not queued: " + host.output(), r;
  const auto t0 = Clock::now();
  if (file) {
    if (!host.wait_for("TRANSFER Done", 1, 900s)) return r.error = "not delivered: " + host.output(), r;
    r.transfer_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  op.proc->wait(std::chrono::seconds(seconds + 120));
  host.proc->wait(60s);
  const std::string rep = read_file(op.report);
  if (rep.empty()) return r.error = "no operator report: " + op.output(), r;
  const PictureFigures f = picture_figures(rep);
  r.median = f.median, r.p95 = f.p95, r.decoded = f.decoded;
  r.mbps = stream_mbps(rep);
  if (file) r.intact = same_content(*file, downloads.path() / file->filename());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 30;
  setenv("TAV_BINARY_DIR", TAV_BINARY_DIR, 0);
  auto x = Xvfb::start(kW, kH);
  if (!x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // The server hands out a relay in every session, also where the sessions go direct.
  auto turn = Coturn::start(CoturnOptions{.auth_secret = "bench-secret"});
  SignalServer::Options so;
  so.turn_secret = "bench-secret";
  if (turn) so.turn = "127.0.0.1:" + std::to_string(turn->port());
  auto signal = turn ? SignalServer::start(so) : std::nullopt;
  if (!signal) {
    std::fprintf(stderr, "coturn or tav-signal did not start\n");
    return 1;
  }
  TempDir src;
  const auto file = src.path() / "big.bin";
  {
    // Random bytes: nothing on the way may shrink them.
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  const double bytes = static_cast<double>(mib) * 1048576.0;
  const Run alone = session(*signal, x->display(), std::nullopt, seconds);
  const Run with = session(*signal, x->display(), file, seconds);
  for (const Run* r : {&alone, &with})
    if (!r->error.empty()) std::fprintf(stderr, "ошибка: %s\n", r->error.c_str());
  const double ideal = ideal_seconds(bytes);
  std::printf(
      "| Сессия %dx%d, напрямую | захват → картинка, медиана / 95%%, мс | кадров получено / декодировано | "
      "поток видео, Мбит/с |\n",
      kW, kH);
  std::printf("|---|---|---|---|\n");
  std::printf("| без передачи (%d с) | %s / %s | %s | %s |\n", seconds, alone.median.c_str(),
              alone.p95.c_str(), alone.decoded.c_str(), alone.mbps.c_str());
  std::printf("| с файлом %d МиБ | %s / %s | %s | %s |\n\n", mib, with.median.c_str(), with.p95.c_str(),
              with.decoded.c_str(), with.mbps.c_str());
  std::printf("| Файл | МиБ | время, с | идеал бюджета, с | доля идеала | средняя скорость, МиБ/с | цел |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| хост → оператор | %d | %.1f | %.1f | %.0f%% | %.2f | %s |\n", mib, with.transfer_s, ideal,
              with.transfer_s > 0 ? 100.0 * ideal / with.transfer_s : 0.0,
              with.transfer_s > 0 ? bytes / 1048576.0 / with.transfer_s : 0.0, with.intact ? "да" : "нет");
  return alone.error.empty() && with.error.empty() && with.intact ? 0 : 1;
}
