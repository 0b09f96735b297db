/*
 * Starts a coturn turnserver for one test and reads back what it logs. Coturn::start builds the
 * server's command line from CoturnOptions, launches it through Process::start and probes the port
 * with a bare TURN Allocate until a reply carries this instance's random realm. url() serves a
 * client, while log(), wait_log() and peer_usage() reread turn.log in the instance's own temporary
 * folder on every call, so they reflect the log at the moment of the call.
 */
#include "support/coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tav_test {
namespace {

// Each byte becomes two lowercase hex digits (0xa7 gives "a7"); a short read from getrandom yields
// "0" instead.
std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return "0";
  std::string out;
  for (uint8_t v : b) {
    static const char* digits = "0123456789abcdef";
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Sends an unauthenticated Allocate and waits for an answer naming our realm, so that an answer from
// some other server that happens to hold the port does not count.
bool answers(const std::string& ip, uint16_t port, const std::string& realm, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    close(fd);
    return false;
  }
  // Allocate request, length 8, cookie, transaction ID, REQUESTED-TRANSPORT UDP.
  uint8_t req[28] = {0x00, 0x03, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  // The 12-byte transaction ID fills bytes 8 to 19, right after the 8-byte header.
  std::memcpy(req + 8, "tav-probe-id", 12);
  // The attribute fills the last 8 of the 28 bytes; 17 is the IP protocol number of UDP.
  const uint8_t transport[8] = {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0};
  std::memcpy(req + 20, transport, 8);
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool ok = false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A timeout or a poll error leaves ok false.
  if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A plain byte search over the raw reply; no STUN field is parsed.
    ok = n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(realm) != std::string_view::npos;
  }
  close(fd);
  return ok;
}

}  // namespace

std::optional<Coturn> Coturn::start(const CoturnOptions& options) {
  // Each attempt gets a fresh folder, port and realm, so one that exits or never answers is
  // followed by a new server elsewhere.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Coturn c;
    c.options_ = options;
    c.dir_ = std::make_unique<TempDir>();
    c.port_ = free_udp_port();
    // A realm unique to this attempt, so the probe's match in answers() can only come from this
    // server.
    c.realm_ = "tav-" + random_hex(8) + ".test";
    auto dir = c.dir_->path();
    std::vector<std::string> argv = {"turnserver",
                                     "-n",
                                     "--listening-ip=" + options.ip,
                                     "--relay-ip=" + options.ip,
                                     "--listening-port=" + std::to_string(c.port_),
                                     "--realm=" + c.realm_,
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--relay-threads=1",
                                     "--log-file=" + (dir / "turn.log").string(),
                                     "--no-stdout-log",
                                     "--simple-log",
                                     "--verbose",
                                     "--userdb=" + (dir / "turndb").string(),
                                     "--pidfile=" + (dir / "turn.pid").string()};
    // Without a shared secret the server uses the fixed user and password as long-term
    // credentials.
    if (options.auth_secret.empty()) {
      argv.insert(argv.end(), {"--lt-cred-mech", "--user=" + options.user + ":" + options.password});
    } else {
      argv.insert(argv.end(), {"--use-auth-secret", "--static-auth-secret=" + options.auth_secret});
    }
    // A zero or negative value adds no flag, leaving coturn's own default.
    if (options.stale_nonce_s > 0) argv.push_back("--stale-nonce=" + std::to_string(options.stale_nonce_s));
    if (options.max_lifetime_s > 0)
      argv.push_back("--max-allocate-lifetime=" + std::to_string(options.max_lifetime_s));
    auto proc = Process::start(argv, {}, dir / "stdout.log");
    // A failed launch ends all attempts at once instead of retrying.
    if (!proc) return std::nullopt;
    c.proc_ = std::move(*proc);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The probing stops after 10 s or once the process has exited, whichever comes first; each
    // probe waits up to 200 ms.
    while (std::chrono::steady_clock::now() < until && c.proc_.running()) {
      if (answers(options.ip, c.port_, c.realm_, std::chrono::milliseconds(200))) return c;
    }
  }
  return std::nullopt;
}

std::string Coturn::url() const {
  return "turn:" + options_.ip + ":" + std::to_string(port_) + "?transport=udp";
}

std::string Coturn::log() const {
  // The whole file is read on each call; a file not yet written gives an empty string.
  std::ifstream f(dir_->path() / "turn.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::optional<std::string> Coturn::wait_log(const std::string& pattern,
                                            std::chrono::milliseconds within) const {
  const std::regex re(pattern);
  // The log is checked at least once even when `within` is zero, then every 50 ms.
  for (auto until = std::chrono::steady_clock::now() + within;;) {
    std::string l = log();
    if (std::regex_search(l, re)) return l;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Coturn::PeerUsage Coturn::peer_usage() const {
  PeerUsage u;
  const std::string l = log();
  // A line "peer usage: ..., rb=120, sp=3, sb=80" adds 120 to from_peers and 80 to to_peers.
  static const std::regex line("peer usage: [^\n]*, rb=([0-9]+), sp=[0-9]+, sb=([0-9]+)");
  for (std::sregex_iterator it(l.begin(), l.end(), line), end; it != end; ++it) {
    u.from_peers += std::stoull((*it)[1]);
    u.to_peers += std::stoull((*it)[2]);
  }
  return u;
}

}  // namespace tav_test
