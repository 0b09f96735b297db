// What an idle program costs: the real program on an Xvfb screen under openbox with its main
// window shown, registered with a tav-signal on loopback, no session. Every process of the program
// (the program and its web processes) is sampled over the interval; the table gives each one's
// share of a core, wake-ups per second, threads and proportional memory.
//
//   app_idle_cost [--seconds N (60)] [--settle N (60)] [--threads N (0): each process's busiest threads]
// The interval starts a minute after the program printed its ID by default: the web process's
// garbage collections after loading its page come within that first minute.
// TAV_BENCH_PROGRAM names another build of the program to measure (an earlier one, for a comparison).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "proc_cost.h"
#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int seconds = 60, settle = 60, threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--settle")) settle = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
  }
  setenv("TAV_BINARY_DIR", TAV_BINARY_DIR, 0);
  tav_test::TempDir home;
  auto xvfb = tav_test::Xvfb::start();
  if (!xvfb) return std::cerr << "Xvfb did not start\n", 1;
  auto wm = tav_test::Process::start({"openbox", "--sm-disable"}, {{"DISPLAY", xvfb->display()}},
                                     home.path() / "wm.log");
  const std::string bus = "unix:path=" + (home.path() / "bus").string();
  auto dbus =
      tav_test::Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
                               {}, home.path() / "bus.log");
  auto server = tav_test::SignalServer::start();
  if (!wm || !dbus || !server) return std::cerr << "openbox, the bus or tav-signal did not start\n", 1;
  for (int i = 0; i < 200 && !std::filesystem::exists(home.path() / "bus"); ++i)
    std::this_thread::sleep_for(50ms);

  const char* program = std::getenv("TAV_BENCH_PROGRAM");
  tav_test::LoggedRun run;
  run.proc = tav_test::Process::start({program ? program : TAV_PROGRAM},
                                      {{"DISPLAY", xvfb->display()},
                                       {"DBUS_SESSION_BUS_ADDRESS", bus},
                                       {"TAV_DATA_DIR", run.data->path().string()},
                                       {"HOME", home.path().string()},
                                       {"XDG_DATA_HOME", (home.path() / "share").string()},
                                       {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                       {"TAV_SERVER", server->ws_url()},
                                       {"TAV_NO_TURN", "1"},
                                       {"NO_AT_BRIDGE", "1"}},
                                      run.out);
  if (!run.proc || !run.wait_for("ID ", 1, 180s))
    return std::cerr << "the program did not start\n" << run.output(), 1;
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  if (!run.proc->running()) return std::cerr << "the program ended\n" << run.output(), 1;

  auto before = tav_bench::sample_tree(run.proc->pid());
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = tav_bench::sample_tree(run.proc->pid());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double load[1] = {0};
  getloadavg(load, 1);
  std::cout << fmt::format("idle program, main window shown, registered, no session: {:.1f} s, load {:.1f}\n",
                           took, load[0])
            << tav_bench::cost_table(tav_bench::cost_between(before, after, took), threads);
  return 0;
}
