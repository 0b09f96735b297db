// How soon the program's windows show what they are for, as a person sees them: two real programs
// (host and operator), each on an Xvfb screen of its own under openbox, over tav-signal and coturn
// on loopback, driven through their windows. The screens are read every few milliseconds; a window
// counts as shown once the screen shows its page's own colours, not when it is mapped.
//
//   start → bare page a bare WebKitGTK window showing one page is started → the page is drawn:
//                    the least a window of the program can take here (bench/app/bare_page.cpp)
//   start → ID       the host's program is started → its main page is drawn with its ID and code
//   request → dialog the host prints that a request came → the request dialog is drawn
//   approval → banner «Разрешить» is clicked → the host's banner is drawn
//   approval → toolbar                          → the operator's toolbar is drawn
//   approval → picture                          → the viewer shows the host's screen
//
// Each round is a new pair of programs; the table gives the median and the slowest round, and the
// machine's load (one-minute average) before and after. With --busy N, N processes spin on the
// processor meanwhile (the program under load).
//
// Usage: windows_bench [ROUNDS (3)] [--busy N]
// TAV_TEST_PROGRAM names another build's program to measure instead of this build's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.h"
#include "support/app_computer.h"
#include "support/coturn.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned long kRed = 0xc73a3a;

double load() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Polls `seen` every 5 ms until it holds: the milliseconds since t0, or -1 after the bound.
double when(Clock::time_point t0, const std::function<bool()>& seen, std::chrono::seconds bound = 120s) {
  const auto until = Clock::now() + bound;
  while (!seen()) {
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return ms_since(t0);
}

// A window (by exact title) whose screen area shows `rgb` somewhere along its middle column or
// the column `at`.
bool drawn(const Computer& c, const std::string& title, unsigned long rgb, std::optional<int> at = {}) {
  const std::string w = c.window(title);
  return !w.empty() && c.shows_colour(w, rgb, at);
}

// A window (by exact title) whose screen area shows `rgb` anywhere: for a strip whose coloured
// part sits at one end.
bool drawn_anywhere(const Computer& c, const std::string& title, unsigned long rgb) {
  const std::string w = c.window(title);
  return !w.empty() && c.looking_at(w, [&](const Shot& s, const Box& b) {
    if (!s.ok()) return false;
    for (int y = 0; y < b.h; y += 2)
      for (int x = 0; x < b.w; x += 2)
        if (near_rgb(s.at(x, y), rgb)) return true;
    return false;
  });
}

using Round = std::map<std::string, double>;

Round round(const std::string& server) {
  Round r;
  Computer host, op;
  {
    // The floor: a bare WebKitGTK window with one page, on a screen of the same kind.
    Computer bare;
    if (bare.start("", server, 1280, 720, true, TAV_BARE_PAGE))
      r["start → bare page"] = when(bare.program_started, [&] { return drawn(bare, "Tavro", kLime, 650); });
  }
  if (!host.start("111222333", server, 1280, 720)) return r;
  // From the program's own start: its screen, window manager and bus were ready before it.
  const auto t0 = host.program_started;
  // The host's screen is magenta: the viewer shows that once it shows the host's picture.
  run_capture("DISPLAY=" + host.screen->display() + " xsetroot -solid magenta");
  // The main page is drawn once its lime button is; the page shows the ID and code from its
  // first drawing (they are known at start).
  r["start → ID"] = when(t0, [&] { return drawn(host, "Tavro", kLime, 650); });
  if (!op.start("444555666", server, 1280, 800)) return r;
  host.run.wait_for("жду оператора", 1, 120s);
  const std::string code = access_code(host);
  const std::string op_main = op.wait_window("Tavro");
  eventually([&] { return op.shows_colour(op_main, kLime, 650); }, 120s);
  op.click(op_main, 589, 150);
  op.x("type --delay 20 111222333");
  op.x("type --delay 20 " + code);
  op.x("key Return");

  // The request: from the moment the host printed it to its dialog's lime «Разрешить».
  if (!host.run.wait_for("оператор без пропуска", 1, 120s)) {
    std::cerr << "no request reached the host\n" << host.story("host") << op.story("operator");
    return r;
  }
  const auto asked = Clock::now();
  const std::string host_main = host.wait_window("Tavro");
  r["request → dialog"] = when(asked, [&] { return host.shows_colour_at(host_main, kLime, 455, 461); });
  host.click(host_main, 527, 461);
  const auto approved = Clock::now();
  // Each window is watched by a thread of its own: one reading takes tens of milliseconds (a
  // window search, an X connection, a picture), and a loop over all three would see each one late.
  double banner = -1, toolbar = -1, picture = -1;
  {
    // The banner's red is its «Отключить» at the right end.
    std::jthread b(
        [&] { banner = when(approved, [&] { return drawn_anywhere(host, "Tavro — подключён", kRed); }); });
    std::jthread t([&] {
      toolbar = when(approved, [&] {
        const std::string w = op.window("Tavro — сеанс");
        auto box = w.empty() ? std::nullopt : op.box(w);
        return box && op.shows_colour(w, kRed, box->w - 40);
      });
    });
    std::jthread p(
        [&] { picture = when(approved, [&] { return drawn(op, "Tavro — 111 222 333", 0xff00ff); }); });
  }
  r["approval → banner"] = banner;
  r["approval → toolbar"] = toolbar;
  r["approval → picture"] = picture;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, busy = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--busy" && i + 1 < argc)
      busy = std::atoi(argv[++i]);
    else if (a == "--help" || a == "-h") {
      std::cout << "usage: windows_bench [ROUNDS (3)] [--busy N]\n";
      return 0;
    } else
      rounds = std::max(1, std::atoi(a.c_str()));
  }
  // tav-signal is found in this build tree, wherever the bench is started from.
  setenv("TAV_BINARY_DIR", TAV_BINARY_DIR, 0);
  // The programs ask the server for a relay, as they would outside.
  auto turn = Coturn::start({.auth_secret = "tav-test-turn"});
  if (!turn) {
    std::cerr << "coturn did not start\n";
    return 1;
  }
  const double load_before = load();
  std::map<std::string, std::vector<double>> all;
  {
    tav_bench::BusyCores spinning(busy);
    for (int i = 0; i < rounds; ++i) {
      // A server of its own for each round: the server keeps the first key an ID registered with
      // and paces the pairings of one address with one ID, so the next round's new host (a new
      // key under the same ID) would never be reached.
      auto signal = SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
      if (!signal) {
        std::cerr << "tav-signal did not start\n";
        return 1;
      }
      Round r = round(signal->ws_url());
      for (auto& [k, v] : r) all[k].push_back(v);
      std::cerr << "round " << i + 1 << ":";
      for (auto& [k, v] : r) std::cerr << " " << k << " " << v;
      std::cerr << "\n";
    }
  }
  const double load_after = load();
  std::printf(
      "windows shown, ms (%d rounds, %d spinning processes; load %.1f before, %.1f after, %ld cores)\n",
      rounds, busy, load_before, load_after, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-24s %10s %10s\n", "", "median", "slowest");
  for (const char* k : {"start → bare page", "start → ID", "request → dialog", "approval → banner",
                        "approval → toolbar", "approval → picture"}) {
    auto v = all[k];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const bool missed = v.front() < 0;
    std::printf("%-24s %10.0f %10.0f%s\n", k, v[v.size() / 2], v.back(), missed ? "  (some never)" : "");
  }
  return 0;
}
