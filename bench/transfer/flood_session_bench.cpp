// The video while an operator floods the host with empty files of one name: host and operator are
// session drivers in separate processes over tav-signal and coturn on loopback, the host's screen
// a moving picture. First a session without files (the picture rate on its own), then one that
// sends N files named "same.txt" of 0 bytes.
//
// It prints the operator's decoded pictures per second before and during the flood (over the whole
// flood, its slowest second and its longest stretch without a new picture), whether the connection
// held, and the host's time per file in blocks of the flood (flat when the thousandth file costs
// what the first did).
//
// Usage: flood_session_bench [N (5000)] [--block B (500)] [--busy K (0 spinning processes)]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "busy_cores.h"
#include "support/coturn.h"
#include "support/driver_run.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double load() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A driver's output read as it grows, each new line stamped with the time it was first seen (the
// drivers write whole lines as things happen; the output is read every 5 ms from where the last
// read ended).
class Lines {
 public:
  explicit Lines(const DriverRun& run) : run_(run) {}
  void poll() {
    std::ifstream in(run_.out, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_ += chunk.size();
    partial_ += chunk;
    const auto now = Clock::now();
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
      lines_.push_back({now, partial_.substr(start, end - start)});
      start = end + 1;
    }
    partial_.erase(0, start);
  }
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  const std::vector<Line>& lines() const { return lines_; }

 private:
  const DriverRun& run_;
  size_t read_ = 0;
  std::string partial_;
  std::vector<Line> lines_;
};

struct Pictures {
  std::vector<std::pair<Clock::time_point, uint64_t>> counts;  // from "PICTURES n t"
  // At the time the driver read the count (its line may reach the output well after that, behind
  // the lines of thousands of files), else when the line was seen.
  void take(const std::vector<Lines::Line>& lines) {
    counts.clear();
    for (auto& l : lines) {
      if (!l.text.starts_with("PICTURES ")) continue;
      std::istringstream in(l.text.substr(9));
      uint64_t n = 0;
      int64_t t = 0;
      in >> n;
      const auto at = (in >> t) ? Clock::time_point(std::chrono::microseconds(t)) : l.at;
      counts.emplace_back(at, n);
    }
    std::stable_sort(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.first < b.first; });
  }
  // The count at time t (the last one seen by then).
  uint64_t at(Clock::time_point t) const {
    uint64_t n = 0;
    for (auto& [when, c] : counts)
      if (when <= t) n = c;
    return n;
  }
  double rate(Clock::time_point a, Clock::time_point b) const {
    return b > a ? (at(b) - at(a)) / secs(a, b) : 0;
  }
  // The longest time between a and b without a new picture (to the 100 ms the driver reports at).
  double longest_gap(Clock::time_point a, Clock::time_point b) const {
    double longest = 0;
    Clock::time_point since = a;
    uint64_t last = at(a);
    for (auto& [when, c] : counts) {
      if (when <= a || c == last) continue;
      longest = std::max(longest, secs(since, std::min(when, b)));
      if (when >= b) break;
      since = when, last = c;
    }
    return std::max(longest, since < b ? secs(since, b) : 0);
  }
  // The fewest pictures in any whole second between a and b.
  double slowest_second(Clock::time_point a, Clock::time_point b) const {
    double slowest = -1;
    for (auto t = a; t + 1s <= b; t += 100ms) {
      const double r = static_cast<double>(at(t + 1s) - at(t));
      if (slowest < 0 || r < slowest) slowest = r;
    }
    return slowest;
  }
};

struct Servers {
  std::optional<Coturn> turn;
  std::optional<SignalServer> signal;
  std::optional<Xvfb> display;
  std::optional<Process> screen;
};

std::map<std::string, std::string> env_of(const Servers& s, const std::filesystem::path& downloads) {
  return {{"TAV_SERVER", s.signal->ws_url()},
          {"DISPLAY", s.display->display()},
          {"TAV_DOWNLOADS", downloads.string()}};
}

// A session without files for `seconds`: the operator's picture rate over its last part.
double plain_rate(const Servers& s, int seconds) {
  TempDir downloads;
  DriverRun host, op;
  // An ID of its own: the server binds an ID to the key it first registered with, and the flood's
  // host is a new one.
  host.start({SESSION_DRIVER, "host", "123456781", "--code", "333444", "--approve", "yes"},
             env_of(s, downloads.path()));
  if (!host.wait_for("EVENT Ready", 1, 60s)) return -1;
  op.start({SESSION_DRIVER, "operator", "123456781", "--code", "333444", "--print-pictures",
            "--close-after-ms", std::to_string(seconds * 1000)},
           env_of(s, downloads.path()));
  Lines lines(op);
  const auto until = Clock::now() + std::chrono::seconds(seconds + 60);
  while (op.proc->running() && Clock::now() < until) {
    lines.poll();
    std::this_thread::sleep_for(5ms);
  }
  lines.poll();
  (void)host.proc->wait(60s);
  Pictures p;
  p.take(lines.lines());
  if (p.counts.size() < 2) return -1;
  // From the second second on: the first keyframe and the start of the stream are left out.
  const auto a = p.counts.front().first + 2s, b = p.counts.back().first;
  return p.rate(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 5000, block = 500, busy = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--block" && i + 1 < argc)
      block = std::max(1, std::atoi(argv[++i]));
    else if (a == "--busy" && i + 1 < argc)
      busy = std::atoi(argv[++i]);
    else
      n = std::max(1, std::atoi(a.c_str()));
  }
  setenv("TAV_BINARY_DIR", TAV_BINARY_DIR, 0);
  Servers s;
  s.turn = Coturn::start(CoturnOptions{.auth_secret = "flood-secret"});
  if (s.turn) {
    SignalServer::Options so;
    so.turn_secret = "flood-secret";
    so.turn = "127.0.0.1:" + std::to_string(s.turn->port());
    s.signal = SignalServer::start(so);
  }
  s.display = Xvfb::start(640, 480);
  if (s.display) s.screen = Process::start({TAV_DEMO_SCREEN}, {{"DISPLAY", s.display->display()}});
  if (!s.signal || !s.screen) {
    std::fprintf(stderr, "coturn, tav-signal, Xvfb or the moving picture did not start\n");
    return 1;
  }
  const double load_before = load();
  tav_bench::BusyCores spinning(busy);

  const double plain = plain_rate(s, 10);

  TempDir downloads, src;
  const auto file = src.path() / "same.txt";
  std::ofstream(file).close();
  DriverRun host, op;
  host.start({SESSION_DRIVER, "host", "123456780", "--code", "333444", "--approve", "yes", "--report",
              host.report.string()},
             env_of(s, downloads.path()));
  if (!host.wait_for("EVENT Ready", 1, 60s)) {
    std::fprintf(stderr, "the host did not register\n%s", host.output().c_str());
    return 1;
  }
  op.start({SESSION_DRIVER, "operator", "123456780", "--code", "333444", "--print-pictures", "--send-file",
            file.string(), "--send-repeat", std::to_string(n), "--close-when-sent", "--report",
            op.report.string()},
           env_of(s, downloads.path()));
  Lines op_lines(op), host_lines(host);
  auto until = Clock::now() + 900s;
  bool op_ended = false;
  while ((op.proc->running() || host.proc->running()) && Clock::now() < until) {
    // The host's session ends soon after the operator's; a host left waiting is not waited for.
    if (!op_ended && !op.proc->running()) op_ended = true, until = std::min(until, Clock::now() + 60s);
    op_lines.poll();
    host_lines.poll();
    std::this_thread::sleep_for(5ms);
  }
  op_lines.poll();
  host_lines.poll();

  // The host's saved files, in order: the flood runs from the first to the last.
  std::vector<Clock::time_point> saved;
  for (auto& l : host_lines.lines())
    if (l.text.starts_with("TRANSFER Done")) saved.push_back(l.at);
  Pictures p;
  p.take(op_lines.lines());
  const std::string op_out = op.output(), host_out = host.output();
  const bool held = op_out.find("OUTCOME approved=1 lost=0") != std::string::npos &&
                    op_out.find("EVENT Ended оператор закрыл окно") != std::string::npos;

  std::printf(
      "flood of %d empty files named same.txt during a session (%d spinning processes; load %.1f before, "
      "%.1f after, %ld cores)\n",
      n, busy, load_before, load(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("pictures per second without files        %8.1f\n", plain);
  if (saved.size() < 2) {
    std::printf("the host saved %zu files: no flood to measure\n%s%s", saved.size(), op_out.c_str(),
                host_out.c_str());
    return 1;
  }
  // The flood runs from the operator's first notice of a file it sends to the host's last file
  // saved.
  auto first = saved.front();
  for (auto& l : op_lines.lines())
    if (l.text.starts_with("TRANSFER ")) {
      first = std::min(first, l.at);
      break;
    }
  const auto last = saved.back();
  std::printf("files saved by the host                  %8zu of %d\n", saved.size(), n);
  std::printf("flood (first file sent to last saved)    %8.2f s\n", secs(first, last));
  std::printf("pictures per second during the flood     %8.1f\n", p.rate(first, last));
  const double slowest = p.slowest_second(first, last);
  if (slowest >= 0) std::printf("pictures in the slowest second of it     %8.0f\n", slowest);
  std::printf("longest time without a new picture in it %8.2f s\n", p.longest_gap(first, last));
  std::printf("connection held to the end               %8s\n", held ? "yes" : "no");
  std::printf("time per file saved, overall               %8.3f ms\n",
              1000 * secs(first, last) / saved.size());
  std::printf("time per file saved, by blocks of %d files (ms; the host reports them in bursts):\n", block);
  for (size_t k = 0; k + 1 < saved.size(); k += block) {
    const size_t e = std::min(saved.size() - 1, k + block);
    std::printf("  files %5zu-%-5zu %8.3f\n", k + 1, e + 1, 1000 * secs(saved[k], saved[e]) / (e - k));
  }
  return held && saved.size() == static_cast<size_t>(n) ? 0 : 1;
}
