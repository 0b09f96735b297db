// tav-signal: the signalling server that introduces a host and an operator to each other.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "descriptors.h"
#include "huge_heap.h"
#include "server.h"
#include "settings.h"

namespace {

std::optional<std::string> env_lookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  // Its text, if any, is printed only once the settings have parsed, so a help request or a bad
  // argument is reported on its own.
  const std::string small_pages = tav_signal::heap_in_huge_pages(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto settings = tav_signal::parse_settings(args, env_lookup);
  if (!settings) {
    // A help request comes back as the error kUsage itself: that text goes to stdout with exit
    // status 0, and any other error goes to stderr with status 2.
    bool help = settings.error() == tav_signal::kUsage;
    if (help) {
      fmt::print("{}", settings.error());
    } else {
      fmt::print(stderr, "tav-signal: {}\n", settings.error());
    }
    return help ? 0 : 2;
  }
  if (!small_pages.empty()) fmt::print(stderr, "{}\n", small_pages);
  // With SIGPIPE ignored, writing to a socket whose peer has closed fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Thousands of idle clients need as many descriptors as the system grants.
  const auto capacity = tav_signal::connection_capacity(settings->max_connections);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // SIGINT and SIGTERM are blocked before the signalfd is made, so their default action does not
  // run; they wait in stop_fd, which is handed to the server's run loop.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    fmt::print(stderr, "tav-signal: signalfd не создан\n");
    return 1;
  }

  // The server is sized by capacity.connections, which is lower than --max-connections when the
  // descriptor limit leaves no room for more; the warning below reports that case.
  auto server = tav_signal::Server::create(*settings, capacity.connections);
  if (!server) {
    fmt::print(stderr, "tav-signal: {}\n", server.error());
    return 1;
  }
  if (settings->turn_secret_generated)
    fmt::print(stderr,
               "tav-signal: секрет TURN не задан (--turn-secret-file или TAV_SIGNAL_TURN_SECRET): "
               "выдаю учётные данные со случайным секретом этого запуска, TURN-сервер их не примет\n");
  if (capacity.connections < settings->max_connections)
    fmt::print(stderr,
               "tav-signal: процессу доступно {} дескрипторов: принимаю не больше {} соединений вместо {} "
               "(--max-connections); чтобы принять больше, поднимите предел открытых файлов (ulimit -n)\n",
               capacity.descriptors, capacity.connections, settings->max_connections);
  for (const auto& e : (*server)->endpoints()) fmt::print("tav-signal: слушаю {}\n", e.url);
  // Flushing makes the listening lines appear at once even when stdout is a fully buffered pipe.
  std::fflush(stdout);
  (*server)->run(stop_fd);
  ::close(stop_fd);
  return 0;
}
