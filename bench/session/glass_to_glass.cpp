// Whole sessions on one machine at 1920x1080, printed as a table:
//
// 1. Report figures, direct and relayed: a host and an operator attempt (session_driver) over
//    tav-signal and coturn, with a moving region on the host's screen, for a fixed time. From the
//    operator's report: capture → decoded picture (median, 95%; both ends on the host's clock through
//    the measured offset), frames decoded, the stream. From /proc: the host process's CPU time per
//    second of session. From the loopback counters of a network namespace of the bench's own: every
//    byte the session put on the wire (signalling and relay included; relayed media cross it twice).
// 2. Framebuffer to framebuffer, direct: the service façade on both sides, the operator's viewer
//    window on a second Xvfb. A marker in the host's framebuffer changes colour at a known instant;
//    the time until the operator's framebuffer shows the new colour is measured on this machine's one
//    clock (no display or camera is involved, so this is not glass to glass). The operator's pixel
//    is read whenever its server reports drawing (XDamage), so the measure adds one read after the
//    drawing, not a polling period. A change not seen
//    within 2 s is a miss: it counts as 2 s in the percentiles (at least that long) and is printed.
// 3. With --stages: the same measure with drivers that record every stamp point of the picture's
//    way (stage_recorder.cpp), and for each change the time spent between two points, from the
//    change on the host's screen to the bench reading it on the operator's: medians and 95%.
// With --still, the moving picture stops once it has drawn its background, so that each marker
// change is the only change on a still screen (without it, the marker changes while the picture
// moves beside it).
//
// Usage: session_glass_to_glass [SECONDS per report run (20; 0: none)] [marker changes (60)] [--stages]
//                               [--still]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/driver_run.h"
#include "support/process.h"
#include "support/signal_server.h"

#include "support/x_desk.h"

#include "stage_recorder.h"

#include <X11/extensions/Xdamage.h>

using namespace tav_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

// The first capture group of `re` in `text`, or "".
std::string find(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes sent on this thread's network namespace's loopback so far (0 when unknown).
uint64_t loopback_bytes() {
  std::istringstream in(read_file("/proc/thread-self/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
    std::istringstream f(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) f >> x;
    return v[8];  // transmit bytes: each datagram counted once
  }
  return 0;
}

// The bench in a network namespace of its own (when allowed), so that the loopback carries only
// its sessions; back in the old one at the end.
class PrivateNet {
 public:
  PrivateNet() {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ >= 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
      ok_ = true;
    } else if (old_ >= 0) {
      ::setns(old_, CLONE_NEWNET);
    }
  }
  ~PrivateNet() {
    if (old_ >= 0) {
      if (ok_) ::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

struct Servers {
  std::optional<Coturn> turn;
  std::optional<SignalServer> signal;
  bool start() {
    turn = Coturn::start(CoturnOptions{.auth_secret = "bench-secret"});
    if (!turn) return false;
    SignalServer::Options so;
    so.turn_secret = "bench-secret";
    so.turn = "127.0.0.1:" + std::to_string(turn->port());
    signal = SignalServer::start(so);
    return signal.has_value();
  }
};

struct ReportRun {
  std::string mode;
  std::string median, p95, decoded, host_mbps, path;
  double cpu_per_s = 0, wire_bytes_per_s = 0;
  std::string error;
};

// One session of `seconds` between two session_driver processes; `relayed` forces the relay.
ReportRun report_run(const Servers& servers, const std::string& display, bool relayed, int seconds,
                     bool wire) {
  ReportRun r;
  r.mode = relayed ? "через посредника" : "напрямую";
  auto demo = Process::start({TAV_DEMO_SCREEN}, {{"DISPLAY", display}});
  DriverRun host, op;
  static int run_no = 0;
  const std::string id = "5550000" + std::to_string(10 + run_no++);
  std::map<std::string, std::string> env = {{"TAV_SERVER", servers.signal->ws_url()}, {"DISPLAY", display}};
  if (!relayed) env["TAV_NO_TURN"] = "1";
  auto start = [&](DriverRun& s, std::vector<std::string> args) {
    args.insert(args.end(), {"--report", s.report.string(), "--time-limit", "600"});
    s.start(args, env);
  };
  start(host, {SESSION_DRIVER, "host", id, "--code", "246810", "--approve", "yes"});
  if (!host.wait_for("EVENT Ready", 1, 30s)) return r.error = "host not ready: " + host.output(), r;
  std::vector<std::string> op_args = {
      SESSION_DRIVER, "operator", id, "--code", "246810", "--close-after-ms", std::to_string(seconds * 1000)};
  if (relayed) op_args.push_back("--relay-only");
  start(op, op_args);
  if (!host.wait_for("EVENT Started", 1, 30s)) return r.error = "no session: " + op.output(), r;
  // From two seconds in (the first keyframe and the controller's start behind us) to a second
  // before the operator closes.
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + 2s);
  const double cpu0 = cpu_seconds(host.proc->pid());
  const uint64_t bytes0 = loopback_bytes();
  const auto m0 = Clock::now();
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds - 1));
  const double span = std::chrono::duration<double>(Clock::now() - m0).count();
  r.cpu_per_s = (cpu_seconds(host.proc->pid()) - cpu0) / span;
  if (wire) r.wire_bytes_per_s = static_cast<double>(loopback_bytes() - bytes0) / span;
  op.proc->wait(60s);
  host.proc->wait(60s);
  const std::string rep = read_file(op.report), host_rep = read_file(host.report);
  if (rep.empty()) return r.error = "no operator report: " + op.output(), r;
  const PictureFigures f = picture_figures(rep);
  r.median = f.median, r.p95 = f.p95, r.decoded = f.decoded;
  r.path = find(rep, "Путь трафика \\| ([^|]*) \\|");
  r.host_mbps = stream_mbps(host_rep);
  return r;
}

bool near(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 48)
      return false;
  return true;
}

// A display connection of the bench's own.
struct ScreenDesk : tav_test::Desk {
  using tav_test::Desk::Desk;
  ~ScreenDesk() {
    if (damage_) XDamageDestroy(d, damage_);
  }
  // The middle of the pixels close to `rgb` inside the rectangle, or (-1, -1) when there are few.
  std::pair<int, int> find(XRectangle r, unsigned long rgb) {
    XImage* img = XGetImage(d, root(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!img) return {-1, -1};
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < r.height; y += 8)
      for (int x = 0; x < r.width; x += 8)
        if (near(XGetPixel(img, x, y) & 0xFFFFFF, rgb)) sx += x, sy += y, ++n;
    XDestroyImage(img);
    if (n < 50) return {-1, -1};
    return {r.x + static_cast<int>(sx / n), r.y + static_cast<int>(sy / n)};
  }
  // Waits until the pixel has (nearly) the colour `rgb`, looking each time the server reports
  // drawing on the screen: the measure adds one read after the drawing and no polling period.
  bool wait_for(int x, int y, unsigned long rgb, Clock::time_point until) {
    if (!damage_) {
      int event_base = 0, error_base = 0;
      if (!XDamageQueryExtension(d, &event_base, &error_base)) return false;
      damage_event_ = event_base + XDamageNotify;
      damage_ = XDamageCreate(d, root(), XDamageReportNonEmpty);
    }
    for (;;) {
      // Drawing after this point reports anew; drawing before it is in the pixel read next.
      XDamageSubtract(d, damage_, None, None);
      if (near(pixel(x, y), rgb)) return true;
      for (bool drawn = false; !drawn;) {
        while (!drawn && XPending(d)) {
          XEvent ev;
          XNextEvent(d, &ev);
          drawn = ev.type == damage_event_;
        }
        if (drawn) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left) + 1);
      }
    }
  }
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

 private:
  Damage damage_ = 0;
  int damage_event_ = 0;
};

struct G2g {
  std::vector<double> ms;
  int missed = 0;
  std::string window_stage, error;
  // With stamps: when each change was made and seen, and the drivers' stamps.
  std::vector<std::pair<uint64_t, uint64_t>> changes;
  std::vector<tav_bench::StampRecord> host_stamps, op_stamps;
};

// Marker changes on the host's screen until the viewer shows each one, through the façade.
G2g glass_to_glass(const Servers& servers, const Xvfb& host_x, const Xvfb& op_x, int changes, bool stages,
                   bool still) {
  G2g g;
  auto demo = Process::start({TAV_DEMO_SCREEN}, {{"DISPLAY", host_x.display()}});
  std::this_thread::sleep_for(300ms);  // its background first, our marker over it
  if (still && demo) demo->stop();
  ScreenDesk host_screen(host_x.display()), op_screen(op_x.display());
  if (!host_screen.d || !op_screen.d) return g.error = "no display", g;
  // The marker covers the screen's top-left fifth; the viewer is read in the middle of it.
  auto mark = [&](unsigned long rgb) {
    host_screen.fill(0, 0, kW / 5, kH / 5, rgb);
    XSync(host_screen.d, False);
  };
  mark(0x000000);
  DriverRun host, op;
  auto stamps = [](DriverRun& s) { return (s.data->path() / "stamps").string(); };
  auto launch = [&](DriverRun& s, const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), stages ? FACADE_DRIVER_STAMPED : FACADE_DRIVER);
    std::map<std::string, std::string> env = {
        {"TAV_SERVER", servers.signal->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display}};
    if (stages) env["TAV_STAGE_FILE"] = stamps(s);
    s.start(args, env);
  };
  launch(host, host_x.display(), {"host"});
  if (!host.wait_for("EVENT Ready", 1, 30s)) return g.error = "host not ready", g;
  std::smatch m;
  const std::string hout = host.output();
  if (!std::regex_search(hout, m, std::regex("EVENT Ready ([0-9]{9})[^]*CODE ([0-9]{6})")))
    return g.error = "no ID and code: " + hout, g;
  // The operator closes by itself well after the last change, so that it saves its report.
  const int close_ms = 15'000 + changes * 450;
  launch(op, op_x.display(), {"operator", m[1], m[2], std::to_string(close_ms)});
  if (!op.wait_for("EVENT Started", 1, 30s)) return g.error = "no session: " + op.output(), g;
  // Where the marker lies in the viewer (which scales and centres the picture): the middle of
  // the window's pixels that show it.
  mark(0x00C000);
  int px = -1, py = -1;
  for (auto until = Clock::now() + 20s; px < 0 && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto win = op_screen.window();
    if (win) std::tie(px, py) = op_screen.find(*win, 0x00C000);
  }
  if (px < 0) return g.error = "the viewer does not show the marker", g;
  static const unsigned long kColours[] = {0xE00000, 0x00C000, 0x0000E0, 0xE0E0E0};
  std::minstd_rand rnd(11);
  for (int i = 0; i < changes; ++i) {
    const unsigned long want = kColours[i % 4];
    mark(want);
    const auto t0 = Clock::now();
    const bool seen = op_screen.wait_for(px, py, want, t0 + 2s);
    const auto t1 = Clock::now();
    auto us = [](Clock::time_point t) {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    if (seen) g.changes.emplace_back(us(t0), us(t1));
    if (seen) {
      g.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    } else {
      g.ms.push_back(2000.0);  // at least
      ++g.missed;
    }
    // Changes at irregular moments, so that they do not keep the same phase to the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rnd() % 150));
  }
  // The operator's report of the same session: capture → on the operator's screen.
  op.wait_for("EVENT Ended", 1, std::chrono::seconds(close_ms / 1000 + 30));
  for (auto until = Clock::now() + 10s; Clock::now() < until && g.window_stage.empty();
       std::this_thread::sleep_for(100ms)) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(op.data->path() / "sessions", ec)) {
      const std::string rep = read_file(e.path());
      std::smatch w;
      if (std::regex_search(rep, w,
                            std::regex("окно: захват → на экране у оператора\\*\\*[^|]*\\| ([0-9.]+) \\| "
                                       "([0-9.]+) \\| ([0-9.]+)")))
        g.window_stage = w[2].str() + " / " + w[3].str();
    }
  }
  if (stages) {
    host.proc->stop();
    g.host_stamps = tav_bench::read_stamps(stamps(host));
    g.op_stamps = tav_bench::read_stamps(stamps(op));
  }
  return g;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The time between two stamp points for every change, from the change on the host's screen to the
// bench reading it on the operator's. The picture followed is the first one the operator showed
// of those captured at or after the change (a newer picture may replace one before it is drawn);
// all its points come from its own stamps.
void print_stages(const G2g& g) {
  using tav_engine::common::Stamp;
  constexpr size_t kPoints = static_cast<size_t>(Stamp::Shown) + 1;
  using Points = std::array<std::optional<uint64_t>, kPoints>;
  std::map<uint64_t, Points> host, op;  // by capture time, by RTP time stamp
  for (const auto& r : g.host_stamps)
    if (r.key != 0 && r.stage < kPoints) {
      auto& v = host[r.key][r.stage];
      if (!v) v = r.value;
    }
  for (const auto& r : g.op_stamps)
    if (r.stage < kPoints) {
      auto& v = op[r.key][r.stage];
      if (!v) v = r.value;
    }
  std::map<uint64_t, uint64_t> capture_of;  // RTP time stamp → capture time of the encoded ones
  for (const auto& [t, p] : host)
    if (p[size_t(Stamp::Rtp)]) capture_of[*p[size_t(Stamp::Rtp)] & 0xFFFFFFFF] = t;
  struct Step {
    const char* name;
    int from, to;  // points; -1: the change, -2: the bench's read
  };
  const auto P = [](Stamp s) { return static_cast<int>(s); };
  const std::vector<Step> steps = {
      {"изменение → такт захвата", -1, P(Stamp::Tick)},
      {"такт → где рисовали (XDamage)", P(Stamp::Tick), P(Stamp::Changes)},
      {"чтение строк (XShm)", P(Stamp::Changes), P(Stamp::Read)},
      {"курсор (XFixes)", P(Stamp::Read), P(Stamp::Cursor)},
      {"поиск изменённых строк, копия", P(Stamp::Cursor), P(Stamp::Compose)},
      {"преобразование в NV12", P(Stamp::Compose), P(Stamp::Convert)},
      {"передача кодеру", P(Stamp::Convert), P(Stamp::Staged)},
      {"сжатие", P(Stamp::Staged), P(Stamp::Encoded)},
      {"очередь к циклу сессии", P(Stamp::Encoded), P(Stamp::Dispatched)},
      {"пакеты, шифрование, отправка", P(Stamp::Dispatched), P(Stamp::Written)},
      {"сеть, приём, сборка кадра", P(Stamp::Written), P(Stamp::Received)},
      {"очередь к декодеру", P(Stamp::Received), P(Stamp::DecodeStart)},
      {"декодирование", P(Stamp::DecodeStart), P(Stamp::Decoded)},
      {"копия для окна", P(Stamp::Decoded), P(Stamp::HandedOver)},
      {"передача окну, его пробуждение", P(Stamp::HandedOver), P(Stamp::Taken)},
      {"преобразование в BGRA", P(Stamp::Taken), P(Stamp::Converted)},
      {"запросы рисования", P(Stamp::Converted), P(Stamp::Requested)},
      {"X-сервер рисует, ответ", P(Stamp::Requested), P(Stamp::Shown)},
      {"чтение стендом", P(Stamp::Shown), -2},
      {"итого: захват → на экране", P(Stamp::Tick), P(Stamp::Shown)},
      {"итого: декодировано → на экране", P(Stamp::Decoded), P(Stamp::Shown)},
      {"итого: изменение → прочитано", -1, -2},
  };
  std::vector<std::vector<double>> ms(steps.size());
  int followed = 0, replaced = 0, paced = 0;
  for (const auto& [changed, seen] : g.changes) {
    // The first picture captured at or after the change that the operator showed.
    auto tick = host.lower_bound(changed);
    const Points* h = nullptr;
    const Points* o = nullptr;
    bool first = true;
    for (; tick != host.end(); ++tick) {
      const auto& rtp = tick->second[size_t(Stamp::Rtp)];
      if (!tick->second[size_t(Stamp::Tick)] || !rtp) continue;
      auto it = op.find(*rtp & 0xFFFFFFFF);
      if (it != op.end() && it->second[size_t(Stamp::Shown)] &&
          *it->second[size_t(Stamp::Shown)] <= seen + 50'000) {
        h = &tick->second, o = &it->second;
        break;
      }
      first = false;
    }
    if (!h) continue;
    ++followed;
    replaced += !first;
    if ((*h)[size_t(Stamp::Paced)].value_or(0) > 0) ++paced;
    auto at = [&](int point) -> std::optional<uint64_t> {
      if (point == -1) return changed;
      if (point == -2) return seen;
      const Stamp s = static_cast<Stamp>(point);
      return s >= Stamp::Received ? (*o)[size_t(point)] : (*h)[size_t(point)];
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto a = at(steps[i].from), b = at(steps[i].to);
      if (a && b) ms[i].push_back((static_cast<double>(*b) - static_cast<double>(*a)) / 1000.0);
    }
  }
  std::printf(
      "\nПо точкам пути (изменений прослежено %d из %zu; показан не первый снятый после изменения кадр: %d; "
      "пакеты задержал выравниватель: %d):\n\n| шаг | медиана, мс | 95%%, мс | замеров "
      "|\n|---|---|---|---|\n",
      followed, g.changes.size(), replaced, paced);
  for (size_t i = 0; i < steps.size(); ++i)
    std::printf("| %s | %.2f | %.2f | %zu |\n", steps[i].name, percentile(ms[i], 0.5),
                percentile(ms[i], 0.95), ms[i].size());
}

}  // namespace

int main(int argc, char** argv) {
  bool stages = false, still = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--stages")
      stages = true;
    else if (std::string(argv[i]) == "--still")
      still = true;
    else
      args.push_back(argv[i]);
  }
  // No report runs with 0 seconds.
  const int seconds = args.size() > 0 ? std::atoi(args[0].c_str()) : 20;
  const int changes = args.size() > 1 ? std::max(5, std::atoi(args[1].c_str())) : 60;
  setenv("TAV_BINARY_DIR", TAV_BINARY_DIR, 0);
  // The X servers first, outside the namespace: they pick a free display number by its abstract
  // socket, which a namespace of its own would show as free while another server holds it.
  auto report_x = Xvfb::start(kW, kH), host_x = Xvfb::start(kW, kH), op_x = Xvfb::start(kW, kH);
  if (!report_x || !host_x || !op_x) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  PrivateNet net;
  Servers servers;
  if (!servers.start()) {
    std::fprintf(stderr, "coturn or tav-signal did not start\n");
    return 1;
  }
  std::printf("Сессия 1920×1080 на одной машине (%u ядер), подвижная область на экране хоста\n\n",
              std::thread::hardware_concurrency());
  std::printf(
      "| путь | захват → декодировано, медиана / 95%%, мс | кадров получено / декодировано | "
      "поток хоста, Мбит/с | байт/с на проводе | ЦП хоста, с/с | путь по отчёту |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (bool relayed : {false, true}) {
    if (seconds <= 0) break;
    const ReportRun r = report_run(servers, report_x->display(), relayed, std::max(5, seconds), net.ok());
    if (!r.error.empty()) {
      std::printf("| %s | ошибка: %s |\n", r.mode.c_str(), r.error.c_str());
      continue;
    }
    std::printf("| %s | %s / %s | %s | %s | %s | %.2f | %s |\n", r.mode.c_str(), r.median.c_str(),
                r.p95.c_str(), r.decoded.c_str(), r.host_mbps.c_str(),
                net.ok() ? std::to_string(static_cast<long long>(r.wire_bytes_per_s)).c_str() : "—",
                r.cpu_per_s, r.path.c_str());
    std::fflush(stdout);
  }
  const G2g g = glass_to_glass(servers, *host_x, *op_x, changes, stages, still);
  std::printf(
      "\nОт кадрового буфера до кадрового буфера (изменение в кадровом буфере хоста → его показал кадровый "
      "буфер оператора), напрямую, %s; не увиденное за 2 с считается как 2 с:\n\n",
      still ? "на неподвижном экране" : "рядом с подвижной областью");
  if (!g.error.empty()) {
    std::printf("ошибка: %s\n", g.error.c_str());
    return 1;
  }
  std::printf(
      "| изменений | не увидено за 2 с | медиана, мс | 95%%, мс | макс, мс | отчёт оператора: захват → на "
      "экране, медиана / 95%%, мс |\n|---|---|---|---|---|---|\n");
  std::printf("| %d | %d | %.1f | %.1f | %.1f | %s |\n", changes, g.missed, percentile(g.ms, 0.5),
              percentile(g.ms, 0.95), percentile(g.ms, 1.0),
              g.window_stage.empty() ? "—" : g.window_stage.c_str());
  if (stages) print_stages(g);
  return 0;
}
