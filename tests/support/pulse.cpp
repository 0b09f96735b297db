/*
 * Starts and queries a private PulseAudio daemon for tests, and measures the strength of one tone
 * in a block of samples. start() builds the daemon's folders and command line, launches it through
 * Process, then polls it with pactl until it answers. client_env() is the single source of the
 * client settings: use_in_this_process() copies them into this process, and pactl() prefixes them
 * to each shell command. tone_power() is independent of the daemon.
 */
#include "support/pulse.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

namespace tav_test {

std::optional<PulseServer> PulseServer::start(const std::vector<std::string>& null_sinks) {
  PulseServer s;
  s.dir_ = std::make_unique<TempDir>();
  const auto& d = s.dir_->path();
  std::filesystem::create_directories(d / "run");
  std::filesystem::create_directories(d / "state");
  const std::string socket = (d / "native").string();
  s.server_ = "unix:" + socket;

  // -n skips the default script; --system=no with its own runtime path lets it run as root.
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--system=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--log-target=stderr",
                                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  // Each entry becomes the argument string of its own module-null-sink load, so {"sink_name=a",
  // "sink_name=b"} loads two sinks.
  for (const auto& sink : null_sinks) argv.push_back("--load=module-null-sink " + sink);
  // Keeps every path the daemon would use inside the temporary folder, with D-Bus turned off.
  std::map<std::string, std::string> env = {{"HOME", d.string()},
                                            {"XDG_RUNTIME_DIR", (d / "run").string()},
                                            {"PULSE_RUNTIME_PATH", (d / "run").string()},
                                            {"PULSE_STATE_PATH", (d / "state").string()},
                                            {"XDG_CONFIG_HOME", (d / "config").string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  auto proc = Process::start(argv, env, d / "daemon.log");
  if (!proc) return std::nullopt;
  s.proc_ = std::move(*proc);
  // Polls "pactl info" every 50 ms for up to 20 s; a daemon that exits early fails at once rather
  // than waiting out the limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (!s.proc_.running()) return std::nullopt;
    if (s.pactl("info")) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::map<std::string, std::string> PulseServer::client_env() const {
  return {{"PULSE_SERVER", server_},
          {"PULSE_COOKIE", (dir() / "cookie").string()},
          {"PULSE_CLIENTCONFIG", (dir() / "client.conf").string()}};
}

void PulseServer::use_in_this_process() const {
  for (const auto& [k, v] : client_env()) setenv(k.c_str(), v.c_str(), 1);
}

// pactl's exit status is echoed as a last "rc=N" line and checked with rfind, so output text
// earlier on that happens to contain "rc=" is ignored; "Server Name: x\nrc=0\n" gives "Server
// Name: x\n".
std::optional<std::string> PulseServer::pactl(const std::string& args) const {
  std::string cmd;
  for (const auto& [k, v] : client_env()) cmd += k + "='" + v + "' ";
  cmd += "pactl " + args + " 2>/dev/null; echo \"rc=$?\"";
  std::string out = run_capture(cmd);
  const auto at = out.rfind("rc=");
  if (at == std::string::npos || out.compare(at, 5, "rc=0\n") != 0) return std::nullopt;
  return out.substr(0, at);
}

double tone_power(std::span<const float> samples, double freq, double rate) {
  if (samples.empty()) return 0;
  // Goertzel recurrence for the single frequency `freq`; only the last two states are kept.
  const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(samples.size());
  // For a sine of amplitude A at `freq`, power grows like (A·N/2)², so dividing by N² gives about
  // A²/4, whatever the length.
  return power / (n * n);
}

}  // namespace tav_test
