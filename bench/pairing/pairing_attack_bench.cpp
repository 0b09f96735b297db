// Strangers, one per address, hold the real host (facade_driver host) through the real signalling
// server in a loop, as cheaply as they can, or open proofs of a code they do not know (never
// finishing them, or finishing them with a wrong code), as fast as they can or each at the pace
// the server allows one address (a try every 3 s: 1,000 and 3,000 addresses make 333 and 1,000
// tries a second); the real operator (session_driver), who proves the code, tries every 5 s, from
// next to the server or 200 or 400 ms away from it (one way). In the last rows the server's process
// may hold only 2,000 descriptors, fewer than the flood's connections, or 20,000, as many as a
// process here may: either way they run out before the server's --max-connections; in one of them the
// operator works in its host's office, on the host's address. Prints, for each attack
// and number of addresses (none first, for comparison), the share of the operator's tries that reached the
// host's request, the host's and the server's CPU while under attack and their memory at its end (resident,
// and the peak in brackets); then, for the paced floods, the tries a second the strangers really opened,
// the connections the server took as its limit, and how often the host registered again (after each
// session) and was refused.
//   pairing_attack_bench [SECONDS [ROWS]]   (the operator's tries last SECONDS, 60 by default; only
//   the rows whose attack's name holds ROWS, e.g. "fds")
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "integration/pairing/delay_proxy.h"
#include "integration/pairing/proving_strangers.h"
#include "support/facade_host.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "support/strangers.h"

using namespace tav_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// User and system CPU of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A process's resident memory now and at its peak, in MB.
std::pair<double, double> memory_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  double rss = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024;
  }
  return {rss, peak};
}

struct Figures {
  int tries = 0, reached = 0;
  double host_cpu = 0, server_cpu = 0;  // share of one core while under attack
  std::pair<double, double> host_mb, server_mb;
  size_t held = 0;        // pairings the strangers got during the tries
  double flood_rate = 0;  // tries the strangers opened a second during the operator's tries
  std::string places;     // the server's connection limit, as its log says it
  // The host's registrations during the operator's tries (one after each session), and the
  // refusals it met on the way.
  size_t registered = 0, host_refused = 0;
};

enum class Attack { Hold, NeverFinish, WrongMac };

std::optional<Figures> run(Attack attack, int n, int per_network, bool paced, std::chrono::milliseconds away,
                           bool office, int descriptors, std::chrono::seconds length) {
  SignalServer::Options options;
  if (descriptors) options.wrapper = {"prlimit", fmt::format("--nofile={0}:{0}", descriptors), "--"};
  auto signal = SignalServer::start(options);
  auto display = Xvfb::start(640, 480);
  if (!signal || !display) return std::nullopt;
  std::map<std::string, std::string> env = {
      {"TAV_SERVER", signal->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display->display()}};
  FacadeHost host;
  auto e = env;
  e["TAV_DATA_DIR"] = host.data->path().string();
  host.proc = Process::start({FACADE_DRIVER, "host"}, e, host.out);
  if (!host.proc || !host.wait_for("EVENT Ready", 1, 60s)) return std::nullopt;
  const std::string id = host.id();
  const auto url = signal->ws_url();
  const uint16_t port = uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));

  std::vector<std::pair<std::string, Hold>> who;
  const std::vector<std::string> ips = addresses(n, 1, per_network);
  const Hold holds[] = {Hold::ConnectionNoHello, Hold::OfferThenSilence, Hold::NoOffer};
  for (size_t i = 0; i < ips.size(); ++i) who.emplace_back(ips[i], holds[i % 3]);
  std::optional<Strangers> holders;
  std::optional<ProvingStrangers> provers;
  if (attack == Attack::Hold) {
    holders.emplace(port, id, who);
  } else {
    provers.emplace(
        port, id, ips,
        attack == Attack::WrongMac ? ProvingStrangers::Way::WrongMac : ProvingStrangers::Way::NeverFinish,
        paced ? Clock::duration(3s) : Clock::duration{});
  }
  // Going once every stranger had a try answered (by the host's share or by what the server's
  // rules give it instead).
  auto going = [&] { return holders ? holders->pairings() >= 3 : provers->answered() >= size_t(n); };
  for (auto until = Clock::now() + 120s; n > 0 && Clock::now() < until && !going();)
    std::this_thread::sleep_for(100ms);

  std::optional<DelayProxy> proxy;
  // The operator comes from a network of its own (the host's is 127.0.0.0/24, the strangers' from
  // 127.1.0.0 on), or, in an office, from its host's address.
  if (away > 0ms) proxy.emplace(port, away, DelayProxy::Watch{}, office ? "127.0.0.1" : "127.250.0.1");
  Figures f;
  const size_t held_before = holders ? holders->pairings() : 0;
  const size_t tries_before = provers ? provers->tries() : 0;
  TempDir op_data;
  const size_t registered0 = host.count("EVENT Ready");
  const size_t host_refused0 = host.count("справочная отказала");
  const double cpu0 = cpu_seconds(host.proc->pid());
  const double server_cpu0 = cpu_seconds(signal->pid());
  const auto t0 = Clock::now();
  // Each try meets the host waiting with the code it shows: after a session it shows a new one and
  // registers again.
  auto ready_again = [&] {
    const std::string o = host.output();
    const size_t started = o.rfind("EVENT Started");
    return started == std::string::npos || o.find("EVENT Ready", started) != std::string::npos;
  };
  for (auto next = t0; next - t0 < length; next += 5s) {
    std::this_thread::sleep_until(next);
    for (auto until = Clock::now() + 60s; !ready_again() && Clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    const size_t requests = host.count("EVENT Incoming");
    LoggedRun op;
    auto oe = env;
    oe["TAV_DATA_DIR"] = op_data.path().string();
    if (proxy) oe["TAV_SERVER"] = fmt::format("ws://127.0.0.1:{}/ws", proxy->port());
    op.proc = Process::start({SESSION_DRIVER, "operator", id, "--code", host.code(), "--close-after-ms", "0"},
                             oe, op.out);
    if (!op.proc) return std::nullopt;
    // An operator that has not ended in two minutes did not get in.
    if (!op.proc->wait(120s)) std::cerr << "an operator's try did not end:\n" << op.output();
    ++f.tries;
    if (host.count("EVENT Incoming") > requests) {
      ++f.reached;
    } else {
      // What kept it out, for whoever reads the figures.
      const auto since = std::chrono::duration<double>(Clock::now() - t0).count();
      std::cerr << fmt::format("the operator's try at {:.0f} s did not reach the request:\n{}", since,
                               op.output());
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.host_cpu = (cpu_seconds(host.proc->pid()) - cpu0) / wall;
  f.server_cpu = (cpu_seconds(signal->pid()) - server_cpu0) / wall;
  f.host_mb = memory_mb(host.proc->pid());
  f.registered = host.count("EVENT Ready") - registered0;
  f.host_refused = host.count("справочная отказала") - host_refused0;
  f.server_mb = memory_mb(signal->pid());
  if (holders) f.held = holders->pairings() - held_before;
  if (provers) f.flood_rate = double(provers->tries() - tries_before) / wall;
  std::smatch m;
  const std::string log = signal->log();
  f.places = std::regex_search(log, m, std::regex("принимаю не больше ([0-9]+) соединений"))
                 ? m[1].str() + " connections"
                 : "--max-connections";
  // Said before the strangers are ended (which may take a while when their connections wait).
  std::cerr << fmt::format("{} addresses: the operator reached the request {}/{}; the strangers saw:\n{}", n,
                           f.reached, f.tries, holders ? holders->summary() : provers->summary());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 60);
  const std::string only = argc > 2 ? argv[2] : "";
  struct Row {
    Attack attack;
    const char* name;
    int addresses;
    bool paced = false;                    // each address tries as often as the server lets it
    std::chrono::milliseconds away = 0ms;  // the operator this far from the server, one way
    int descriptors = 0;                   // the server's descriptor limit (0: the system's)
    int per_network = 200;                 // the strangers' addresses to a /24
    bool office = false;                   // the operator comes from its host's address
  } rows[] = {
      // No strangers first: what the operator's own sessions cost the host.
      {Attack::Hold, "none", 0},
      {Attack::Hold, "hold the pairing", 10},
      {Attack::Hold, "hold the pairing", 100},
      {Attack::NeverFinish, "proofs never finished", 100},
      {Attack::WrongMac, "proofs of a wrong code", 100},
      {Attack::Hold, "none, operator far", 0, false, 200ms},
      {Attack::NeverFinish, "paced, never finished", 1000, true, 200ms},
      {Attack::NeverFinish, "paced, never finished", 3000, true, 200ms},
      {Attack::WrongMac, "paced, wrong code", 3000, true, 200ms},
      // The server's process may hold fewer descriptors than the flood has connections (2,000),
      // or as many as a process here may (20,000, still below the server's 50,000 by default);
      // the strangers in 15 /24s or each in a /24 of its own, the operator 400 ms away.
      {Attack::NeverFinish, "2,000 fds, never finished", 3000, true, 400ms, 2000},
      {Attack::NeverFinish, "2,000 fds, never finished", 3000, true, 400ms, 2000, 1},
      {Attack::NeverFinish, "2,000 fds, office", 3000, true, 400ms, 2000, 1, true},
      {Attack::WrongMac, "2,000 fds, wrong code", 3000, true, 400ms, 2000},
      {Attack::NeverFinish, "20,000 fds, never finished", 3000, true, 400ms, 20000, 1},
      {Attack::WrongMac, "20,000 fds, wrong code", 3000, true, 400ms, 20000},
  };
  std::cout << "attack                      addresses (/24s)  operator reached the request  strangers held "
               "the host  "
               "host CPU  server CPU (one core)  host MB (peak)   server MB (peak)\n";
  for (const auto& r : rows) {
    if (std::string(r.name).find(only) == std::string::npos) continue;
    auto f = run(r.attack, r.addresses, r.per_network, r.paced, r.away, r.office, r.descriptors, length);
    const std::string who =
        fmt::format("{} ({})", r.addresses, (r.addresses + r.per_network - 1) / r.per_network);
    if (!f) {
      std::cout << fmt::format("{:<26}  {:>16}  failed to start\n", r.name, who);
      return 1;
    }
    std::cout << fmt::format(
        "{:<26}  {:>16}  {:>3}/{:<3} ({:5.1f} %)                {:>10}  {:7.1f} %  {:7.1f} %  {:7.1f} "
        "({:6.1f})  "
        "{:7.1f} ({:6.1f})\n",
        r.name, who, f->reached, f->tries, 100.0 * f->reached / std::max(1, f->tries), f->held,
        100.0 * f->host_cpu, 100.0 * f->server_cpu, f->host_mb.first, f->host_mb.second, f->server_mb.first,
        f->server_mb.second);
    if (r.paced)
      std::cout << fmt::format(
          "{:<26}  the strangers opened {:.0f} tries a second; the server took {}, the operator "
          "{} ms away{} reached the request on {:.1f} % of its tries (target: at least 95 %); the host "
          "registered {} times and was refused {} times\n",
          "", f->flood_rate, f->places, r.away.count(), r.office ? ", on its host's address," : "",
          100.0 * f->reached / std::max(1, f->tries), f->registered, f->host_refused);
    std::cout.flush();
  }
  return 0;
}
