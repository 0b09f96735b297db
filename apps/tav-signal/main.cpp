// tav-signal: the signalling server that introduces a host and an operator to each other.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "huge_heap.h"
#include "server.h"
#include "settings.h"

namespace {

std::optional<std::string> env_lookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Thousands of idle clients need as many descriptors as the system grants.
void raise_fd_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tav_signal::heap_in_huge_pages(argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto settings = tav_signal::parse_settings(args, env_lookup);
  if (!settings) {
    bool help = settings.error() == tav_signal::kUsage;
    if (help) {
      fmt::print("{}", settings.error());
    } else {
      fmt::print(stderr, "tav-signal: {}\n", settings.error());
    }
    return help ? 0 : 2;
  }
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    fmt::print(stderr, "tav-signal: signalfd не создан\n");
    return 1;
  }

  auto server = tav_signal::Server::create(*settings);
  if (!server) {
    fmt::print(stderr, "tav-signal: {}\n", server.error());
    return 1;
  }
  if (settings->turn_secret_generated)
    fmt::print(stderr,
               "tav-signal: секрет TURN не задан (--turn-secret-file или TAV_SIGNAL_TURN_SECRET): "
               "выдаю учётные данные со случайным секретом этого запуска, TURN-сервер их не примет\n");
  for (const auto& e : (*server)->endpoints()) fmt::print("tav-signal: слушаю {}\n", e.url);
  std::fflush(stdout);
  (*server)->run(stop_fd);
  ::close(stop_fd);
  return 0;
}
