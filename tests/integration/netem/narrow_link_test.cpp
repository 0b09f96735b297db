// A session over a narrow, slow link: the host's rate controller has to lower what it sends, and the
// operator's viewer has to go on showing the host's screen all the same.
//
// The host sits behind a narrow uplink of its own (see NarrowUplink below): two network namespaces
// of the test's own joined by a veth pair, the host's side shaped by a token bucket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/process.h"
#include "support/signal_server.h"

// Xlib's macros (None, Bool) clash with gtest's names: it comes last.
#include "support/x_desk.h"

using namespace tav_test;
using namespace std::chrono_literals;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All reports a façade process saved in its data folder, joined.
std::string reports(const std::filesystem::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data / "sessions", ec))
    if (e.path().extension() == ".md") all += read_file(e.path());
  return all;
}

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string sh_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Two network namespaces of the test's own, joined by a veth pair. The host sits alone in one of
// them behind a narrow uplink: its side of the pair sends at most `kbit` through a token bucket with
// a bounded queue. The other side is the wide world: the operator, tav-signal and coturn, whose
// packets towards the host (feedback, retransmission requests, signalling) travel unshaped, as on a
// home line whose downlink is many times its uplink. The calling thread is moved between the two
// while it starts processes (each inherits the namespace of the thread that started it) and returns
// to where it was when this is destroyed. The namespaces have no names: they disappear with the
// last process in them, so nothing is left behind even when the test dies.
class NarrowUplink {
 public:
  static constexpr const char* kWideIp = "10.201.0.1";
  static constexpr const char* kHostIp = "10.201.0.2";

  explicit NarrowUplink(int kbit) : rate_(std::to_string(kbit) + "kbit") { error_ = set_up(); }
  ~NarrowUplink() {
    if (old_ >= 0) ::setns(old_, CLONE_NEWNET);
    for (int fd : {old_, wide_, host_})
      if (fd >= 0) ::close(fd);
  }
  NarrowUplink(const NarrowUplink&) = delete;
  NarrowUplink& operator=(const NarrowUplink&) = delete;

  // Empty when both namespaces and the link are ready.
  const std::string& error() const { return error_; }
  std::string describe() const {
    return "host's uplink " + rate_ + " (tbf, queue up to 300 ms), the other way unshaped";
  }
  bool enter_host() { return ::setns(host_, CLONE_NEWNET) == 0; }
  bool enter_wide() { return ::setns(wide_, CLONE_NEWNET) == 0; }
  // What the shaper sent, dropped and held back so far (tc's own statistics).
  std::string shaper_stats() {
    std::string s;
    if (enter_host()) s = sh_output("tc -s qdisc show dev " + std::string(kHostDev));
    enter_wide();
    return s;
  }

 private:
  static constexpr const char* kHostDev = "nl-host";
  static constexpr const char* kWideDev = "nl-wide";
  static int own_namespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

  std::string set_up() {
    old_ = own_namespace();
    if (old_ < 0) return "no /proc/thread-self/ns/net";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    wide_ = own_namespace();
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    host_ = own_namespace();
    if (wide_ < 0 || host_ < 0) return "no namespace handle";
    const std::string wide_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(wide_);
    // The queue holds what the link sends in 300 ms (beyond the bucket's 16 kB burst), as a modem
    // with a modest buffer; what does not fit is dropped at the tail.
    if (!sh("ip link set lo up") ||
        !sh("ip link add " + std::string(kHostDev) + " type veth peer name " + kWideDev + " netns " +
            wide_ns) ||
        !sh("ip addr add " + std::string(kHostIp) + "/24 dev " + kHostDev) ||
        !sh("ip link set " + std::string(kHostDev) + " up") ||
        !sh("tc qdisc add dev " + std::string(kHostDev) + " root tbf rate " + rate_ +
            " burst 16kb latency 300ms"))
      return "cannot set up the host's side of the link";
    if (!enter_wide() || !sh("ip link set lo up") ||
        !sh("ip addr add " + std::string(kWideIp) + "/24 dev " + kWideDev) ||
        !sh("ip link set " + std::string(kWideDev) + " up"))
      return "cannot set up the wide side of the link";
    return {};
  }
  int old_ = -1, wide_ = -1, host_ = -1;
  std::string rate_;
  std::string error_;
};

// Xvfb::start, tried again when another server took the display number it chose meanwhile.
std::optional<Xvfb> start_x(int w, int h) {
  for (int i = 0; i < 3; ++i)
    if (auto x = Xvfb::start(w, h)) return x;
  return std::nullopt;
}

struct ScreenDesk : tav_test::Desk {
  using tav_test::Desk::Desk;
  // The colour at a point of the screen.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return p;
  }
};

// Which of the two marker colours a pixel is close to: 'r', 'b', or '?'.
char marker(unsigned long p) {
  const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
            b = static_cast<int>(p & 0xFF);
  if (r > 160 && g < 90 && b < 90) return 'r';
  if (b > 160 && r < 90 && g < 90) return 'b';
  return '?';
}

// The host's screen: a large marker in the top-left corner that turns red and blue every second,
// and noise in the rest that asks the encoder for more than the link carries.
class Painter {
 public:
  using Clock = std::chrono::steady_clock;
  Painter(const std::string& display, int w, int h)
      : t0_(Clock::now()), thread_([this, display, w, h] { run(display, w, h); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  // When the marker last turned to colour `c` ('r' or 'b') at or before `t`.
  Clock::time_point turned(char c, Clock::time_point t) const {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t - t0_).count();
    if ((s % 2 ? 'b' : 'r') != c) --s;
    return t0_ + std::chrono::seconds(s);
  }

 private:
  void run(const std::string& display, int w, int h) {
    ScreenDesk desk(display);
    if (!desk.d) return;
    std::minstd_rand rnd(7);
    desk.fill(0, 0, w, h, 0x202020);
    while (!stop_) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0_);
      desk.fill(0, 0, w * 2 / 5, h * 2 / 5, s.count() % 2 ? 0x0000E0 : 0xE00000);
      for (int i = 0; i < 150; ++i) {
        const int x = w / 2 + static_cast<int>(rnd() % static_cast<unsigned>(w / 2 - 24));
        const int y = static_cast<int>(rnd() % static_cast<unsigned>(h - 24));
        desk.fill(x, y, 24, 24, rnd() & 0xFFFFFF);
      }
      XSync(desk.d, False);
      std::this_thread::sleep_for(33ms);
    }
  }

  const Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Side {
  std::unique_ptr<TempDir> data = std::make_unique<TempDir>();
  std::filesystem::path out = data->path() / "out.txt";
  std::optional<Process> proc;
  std::string output() const { return read_file(out); }
  bool wait_for(const std::string& s, std::chrono::seconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (output().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The targets of the host's bitrate log ("- 3.2 с: 1.50 Мбит/с — text"), with their texts.
std::vector<std::pair<double, std::string>> bitrate_log(const std::string& report) {
  std::vector<std::pair<double, std::string>> out;
  static const std::regex line("\n- [0-9.]+ с: ([0-9.]+) Мбит/с — ([^\n]*)");
  for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it)
    out.emplace_back(std::stod((*it)[1]), (*it)[2]);
  return out;
}

}  // namespace

// The uplink's rate in kbit/s: 800 lies below the controller's start of 1.5 Mbit/s; 300 is the
// controller's floor, so the target cannot sink below what the link carries and the picture has to
// keep coming at the lowest rate the host sends.
class NarrowLink : public ::testing::TestWithParam<int> {};

TEST_P(NarrowLink, ControllerBacksOffAndPicturesKeepComing) {
  const int kbit = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The X servers stay outside: they choose a free display number by its abstract socket, which a
  // network namespace of its own would show as free while another server holds that number.
  // Clients in the namespace reach them through the socket file in /tmp/.X11-unix.
  constexpr int kW = 1280, kH = 720;
  auto host_x = start_x(kW, kH);
  auto op_x = start_x(1024, 768);
  ASSERT_TRUE(host_x && op_x);
  // As root the test can always run: a missing namespace or shaper is a failure, not a skip.
  NarrowUplink net(kbit);
  ASSERT_TRUE(net.error().empty()) << "no narrow link: " << net.error();
  const std::string link = net.describe();
  std::cout << "link: " << link << std::endl;
  RecordProperty("link", link);

  // The servers and the operator on the wide side, the host behind its uplink.
  auto turn = Coturn::start(CoturnOptions{.auth_secret = "nl-secret", .ip = NarrowUplink::kWideIp});
  ASSERT_TRUE(turn);
  SignalServer::Options so;
  so.turn_secret = "nl-secret";
  so.turn = std::string(NarrowUplink::kWideIp) + ":" + std::to_string(turn->port());
  so.ip = NarrowUplink::kWideIp;
  auto signal = SignalServer::start(so);
  ASSERT_TRUE(signal);
  Painter painter(host_x->display(), kW, kH);
  ScreenDesk op_screen(op_x->display());
  ASSERT_TRUE(op_screen.d);

  auto launch = [&](Side& s, const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), FACADE_DRIVER);
    s.proc = Process::start(
        args,
        {{"TAV_SERVER", signal->ws_url()}, {"TAV_DATA_DIR", s.data->path().string()}, {"DISPLAY", display}},
        s.out);
    ASSERT_TRUE(s.proc);
  };
  Side host, op;
  ASSERT_TRUE(net.enter_host());
  launch(host, host_x->display(), {"host"});
  ASSERT_TRUE(net.enter_wide());
  ASSERT_TRUE(host.wait_for("EVENT Ready", 30s)) << host.output();
  std::smatch m;
  const std::string hout = host.output();
  ASSERT_TRUE(std::regex_search(hout, m, std::regex("EVENT Ready ([0-9]{9})[^]*CODE ([0-9]{6})")));
  constexpr auto kSession = 30s;
  launch(op, op_x->display(), {"operator", m[1], m[2], std::to_string(kSession / 1ms)});
  ASSERT_TRUE(op.wait_for("EVENT Started", 30s)) << op.output();
  const auto started = std::chrono::steady_clock::now();

  // Over the last 12 s of the session the viewer must keep following the marker: its colour at the
  // middle of the marker's place in the window is read ten times a second.
  std::string seen;
  std::vector<std::chrono::milliseconds> lags;  // from the host's change to the viewer's
  std::this_thread::sleep_until(started + kSession - 14s);
  for (auto until = started + kSession - 2s; std::chrono::steady_clock::now() < until;) {
    if (auto win = op_screen.window()) {
      const char c = marker(op_screen.pixel(win->x + win->width / 5, win->y + win->height / 5));
      const auto now = std::chrono::steady_clock::now();
      const char before = seen.empty() ? '?' : seen.back();
      if (c != '?' && before != '?' && c != before)
        lags.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - painter.turned(c, now)));
      seen += c;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(op.wait_for("EVENT Ended", 30s)) << op.output();
  // The host saves its report when its attempt ends, a moment after the operator's.
  std::string host_report;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    host_report = reports(host.data->path());
    if (!host_report.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string op_report = reports(op.data->path());
  ASSERT_FALSE(host_report.empty()) << host.output();
  ASSERT_FALSE(op_report.empty()) << op.output();
  const std::string both = "link: " + link + "\n" + host_report + "\n" + op_report;

  // The controller saw the narrow link and lowered the target below where it started.
  const auto log = bitrate_log(host_report);
  bool congested = false;
  double lowest = 1e9;
  for (const auto& [mbps, text] : log) {
    congested |= text.rfind("перегрузка", 0) == 0 || text.rfind("ключевой кадр не доходит", 0) == 0;
    lowest = std::min(lowest, mbps);
  }
  EXPECT_TRUE(congested) << both;
  EXPECT_LT(lowest, 1.5) << both;

  // The viewer kept changing with the host's screen until the end: the marker went from one colour
  // to the other several times.
  int flips = 0;
  char last = '?';
  for (char c : seen) {
    if (c == '?') continue;
    flips += last != '?' && c != last;
    last = c;
  }
  EXPECT_GE(flips, 4) << "viewer samples: " << seen << "\n" << both;
  ASSERT_TRUE(
      std::regex_search(op_report, m, std::regex("Кадров получено / декодировано \\| (\\d+) / (\\d+)")))
      << op_report;
  const int decoded = std::stoi(m[2]);
  EXPECT_GT(decoded, 30) << both;

  // The figures of this run, for comparing runs and links.
  std::sort(lags.begin(), lags.end());
  std::smatch shaped;
  const std::string tc = net.shaper_stats();
  std::regex_search(tc, shaped, std::regex("Sent (\\d+) bytes (\\d+) pkt \\(dropped (\\d+)"));
  std::smatch sent;
  std::regex_search(host_report, sent, std::regex("\\| Поток \\| ([0-9.]+) Мбит/с"));
  std::cout << "figures: " << kbit << " kbit/s: " << decoded << " frames decoded; " << lags.size()
            << " changes followed in the last 12 s, lag median "
            << (lags.empty() ? -1 : lags[lags.size() / 2].count()) << " ms, max "
            << (lags.empty() ? -1 : lags.back().count()) << " ms; target at the end "
            << (log.empty() ? 0 : log.back().first) << " Mbit/s, host sent "
            << (sent.empty() ? std::string("?") : sent[1].str()) << " Mbit/s on average; the uplink carried "
            << (shaped.empty() ? std::string("?") : shaped[2].str()) << " packets and dropped "
            << (shaped.empty() ? std::string("?") : shaped[3].str()) << "; viewer samples " << seen
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Links, NarrowLink, ::testing::Values(800, 300),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::to_string(i.param) + "kbit";
                         });
