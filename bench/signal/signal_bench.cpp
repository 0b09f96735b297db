// tav-signal under load on one core: many registered idle hosts held at once (with the server's
// memory per connection), the server's memory per registered host ID (each host with a key of its
// own, registered once and gone, its binding kept), pairings per second (each a fresh host and
// operator connection, register, connect, both "session" messages), the time from start to its
// first answer with a large file of bindings (and the CPU time spent until then), and the longest
// wait for an answer while the server writes that file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"

using namespace tav_engine;
namespace ws = tav_engine::signal::ws;

namespace {

// A minimal blocking WebSocket client: many of them fit in one process without a thread each.
class RawClient {
 public:
  // `tls`: a TLS context that trusts the server's certificate, or null for plain TCP. `from`: the
  // loopback address to connect from.
  RawClient(uint16_t port, SSL_CTX* tls = nullptr, uint32_t from = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS failed");
    }
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        ws::new_client_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    write(req);
    std::string head;
    char c;
    while (!ws::head_end(head)) {
      if (recv(&c, 1) != 1) throw std::runtime_error("no handshake answer");
      head.push_back(c);
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), ssl_(o.ssl_), reader_(std::move(o.reader_)) {
    o.fd_ = -1;
    o.ssl_ = nullptr;
  }

  void send(const common::Json& msg) { write(ws::encode_frame(ws::Op::Text, signal::wire_text(msg), true)); }
  signal::Sig next() {
    char buf[8192];
    for (;;) {
      auto m = reader_.next();
      if (!m) throw std::runtime_error(m.error());
      if (*m && (*m)->op == ws::Op::Text) {
        auto s = signal::read_sig((*m)->payload);
        if (!s) throw std::runtime_error(s.error());
        return std::move(*s);
      }
      if (*m) continue;
      ssize_t n = recv(buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("connection ended");
      reader_.feed(std::string_view(buf, size_t(n)));
    }
  }
  template <class T>
  T expect() {
    auto s = next();
    auto* v = std::get_if<T>(&s.v);
    if (!v) throw std::runtime_error("unexpected message " + signal::wire_text(signal::sig_json(s)));
    return *v;
  }

 private:
  void write(std::string_view b) {
    bool ok = ssl_ ? SSL_write(ssl_, b.data(), int(b.size())) == int(b.size())
                   : ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    if (!ok) throw std::runtime_error("send failed");
  }
  ssize_t recv(char* buf, size_t n) { return ssl_ ? SSL_read(ssl_, buf, int(n)) : ::recv(fd_, buf, n, 0); }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  ws::Reader reader_{false};
};

RawClient host(uint16_t port, const std::string& id, const identity::SigningKey& key, SSL_CTX* tls = nullptr,
               uint32_t from = INADDR_LOOPBACK) {
  RawClient c(port, tls, from);
  auto nonce = c.expect<signal::Sig::Challenge>().nonce;
  c.send(signal::register_msg(id, key.public_key().b64(),
                              identity::sig_b64(key, identity::register_text(nonce, id))));
  c.expect<signal::Sig::Registered>();
  return c;
}

// Operators come from many addresses, as they do on a real server: one address asking for hosts
// thousands of times a second is held back by the server's pairing limits.
uint32_t operator_address() {
  static std::atomic<uint32_t> next{0};
  return (127u << 24) | (1u << 16) | (next++ % 65000 + 1);
}

long rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  return 0;
}

// The CPU time `pid` has spent so far, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

uint16_t port_of(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Registers `range(0)` idle hosts (over TLS when `range(1)`) and holds them; reports the server's
// memory per connection and the time one more pairing takes while they are all held.
void BM_IdleHosts(benchmark::State& state) {
  raise_fd_limit();
  bool tls = state.range(1);
  // One address and one key hold them all: the shares of one address and its network are lifted
  // here.
  auto server = tav_test::SignalServer::start(
      {.plain = !tls,
       .tls = tls,
       .args = {"--max-per-address", "1000000", "--hosts-per-address", "1000000", "--new-ids-per-address",
                "1000000", "--ids-per-key", "1000000", "--max-per-network", "1000000",
                "--new-ids-per-network", "1000000", "--network-id-share", "100"}});
  if (!server) return state.SkipWithError("tav-signal did not start");
  uint16_t port = port_of(tls ? server->wss_url() : server->ws_url());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(tls ? SSL_CTX_new(TLS_client_method()) : nullptr,
                                                        SSL_CTX_free);
  if (ctx) SSL_CTX_load_verify_locations(ctx.get(), server->ca_file().c_str(), nullptr);
  pid_t pid = server->pid();
  auto key = identity::new_key();
  long before = rss_bytes(pid);
  std::vector<RawClient> hosts;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const int n = int(std::min<rlim_t>(state.range(0), lim.rlim_cur - 100));
  hosts.reserve(n);
  try {
    for (int i = 0; i < n; ++i) hosts.push_back(host(port, "h" + std::to_string(i), key, ctx.get()));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  long after = rss_bytes(pid);
  int i = 0;
  for (auto _ : state) {
    // One operator reaches one of the held hosts.
    RawClient op(port, ctx.get(), operator_address());
    op.expect<signal::Sig::Challenge>();
    op.send(signal::connect_msg("h" + std::to_string(i++ % n)));
    op.expect<signal::Sig::Session>();
  }
  state.counters["hosts"] = n;
  state.counters["server_rss_MiB"] = double(after) / (1 << 20);
  state.counters["bytes_per_conn"] = double(after - before) / n;
}
BENCHMARK(BM_IdleHosts)
    ->ArgNames({"hosts", "tls"})
    ->Args({5000, 0})
    ->Args({15000, 0})
    ->Args({5000, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Registers `range(0)` host IDs, each with a key of its own from one of many addresses in many
// networks (as many as the shares of new IDs per address and per network ask for), one connection
// after another that ends once
// registered: what stays is the binding. Reports the server's memory per ID and in all.
void BM_RegisteredIds(benchmark::State& state) {
  const int n = int(state.range(0));
  auto server = tav_test::SignalServer::start();
  if (!server) return state.SkipWithError("tav-signal did not start");
  const uint16_t port = port_of(server->ws_url());
  const pid_t pid = server->pid();
  std::vector<identity::SigningKey> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) keys.push_back(identity::new_key());
  const long before = rss_bytes(pid);
  for (auto _ : state) {
    try {
      for (int i = 0; i < n; ++i) {
        // 200 new IDs per address and 1,000 per /24 network, the default shares.
        const uint32_t from =
            (127u << 24) | (3u << 16) | uint32_t(i / 1000) << 8 | uint32_t(i % 1000 / 200 + 1);
        host(port, std::to_string(100'000'000 + i), keys[i], nullptr, from);
      }
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  // The server takes the last connections' ends and writes its file meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = rss_bytes(pid);
  state.counters["ids"] = n;
  state.counters["server_rss_MiB"] = double(after) / (1 << 20);
  state.counters["bytes_per_id"] = double(after - before) / n;
  // The whole file and the journal of what came after it.
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(server->dir()))
    if (e.path().filename().string().starts_with("bindings") && e.is_regular_file()) bytes += e.file_size();
  state.counters["file_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_RegisteredIds)->ArgName("ids")->Arg(1000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

// A whole file of `n` bindings as the server writes it, each ID with a key of its own (random bytes:
// the server checks only their form when it reads them), and a journal of `journaled` more that the
// server folds in with a background write.
void write_state(const std::filesystem::path& file, int n, int journaled) {
  std::mt19937_64 rng(42);
  const uint32_t today = uint32_t(std::time(nullptr) / 86400);
  auto line = [&](int i) {
    std::array<uint8_t, 32> key;
    for (auto& b : key) b = uint8_t(rng());
    return fmt::format("b {} {} {}\n", 100'000'000 + i, common::b64_encode(key), today - uint32_t(i % 300));
  };
  std::ofstream out(file, std::ios::binary);
  out << fmt::format("tav-signal 2 {} {} 0\n", today, n);
  for (int i = 0; i < n; ++i) out << line(i);
  out << "end\n";
  std::ofstream journal(file.string() + ".journal-1", std::ios::binary);
  for (int i = n; i < n + journaled; ++i) journal << line(i);
}

// From the start of a server with `range(0)` IDs in its file, each with a key of its own, to its
// first answer on a connection: the wall time, and the CPU time the server spent until then.
void BM_StartUp(benchmark::State& state) {
  const int n = int(state.range(0));
  tav_test::TempDir dir;
  const auto file = dir.path() / "bindings";
  write_state(file, n, 0);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto server = tav_test::SignalServer::start({.args = {"--bindings", file.string()}});
    if (!server) return state.SkipWithError("tav-signal did not start");
    try {
      RawClient c(port_of(server->ws_url()));
      c.expect<signal::Sig::Challenge>();
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["server_cpu_s"] = cpu_seconds(server->pid());
    state.counters["server_rss_MiB"] = double(rss_bytes(server->pid())) / (1 << 20);
  }
  state.counters["ids"] = n;
}
BENCHMARK(BM_StartUp)
    ->ArgName("ids")
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The server's answers while it writes its whole file of `range(0)` IDs (a journal to fold in
// after a restart): a client asks again and again, one question at a time; the longest wait for
// an answer during the write, against the longest in as long a time after it, is what the write
// costs the event loop.
void BM_StallWhileSaving(benchmark::State& state) {
  const int n = int(state.range(0));
  tav_test::TempDir dir;
  const auto file = dir.path() / "bindings";
  write_state(file, n, 1000);
  const auto journal = file.string() + ".journal-1";
  auto server = tav_test::SignalServer::start({.args = {"--bindings", file.string()}});
  if (!server) return state.SkipWithError("tav-signal did not start");
  const uint16_t port = port_of(server->ws_url());
  for (auto _ : state) {
    try {
      RawClient c(port);
      c.expect<signal::Sig::Challenge>();
      std::vector<double> ms;
      double during = 0, after = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Until the journal is folded in, and as long again after it.
      std::optional<std::chrono::steady_clock::time_point> folded;
      auto t_start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < until &&
             (!folded || std::chrono::steady_clock::now() - *folded < *folded - t_start)) {
        const auto t0 = std::chrono::steady_clock::now();
        c.send(signal::connect_msg("999999999"));
        c.expect<signal::Sig::Error>();
        const double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ms.push_back(took);
        if (!folded) {
          during = std::max(during, took);
          if (!std::filesystem::exists(journal)) folded = std::chrono::steady_clock::now();
        } else {
          after = std::max(after, took);
        }
      }
      if (!folded) return state.SkipWithError("the journal was never folded in");
      std::sort(ms.begin(), ms.end());
      state.counters["save_s"] = std::chrono::duration<double>(*folded - t_start).count();
      state.counters["answers"] = double(ms.size());
      state.counters["median_ms"] = ms[ms.size() / 2];
      state.counters["p999_ms"] = ms[ms.size() * 999 / 1000];
      state.counters["max_during_save_ms"] = during;
      state.counters["max_after_save_ms"] = after;
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  state.counters["ids"] = n;
}
BENCHMARK(BM_StallWhileSaving)->ArgName("ids")->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

std::optional<tav_test::SignalServer> g_server;
std::once_flag g_once;

// A full pairing: new host connection and registration, new operator connection, both sessions.
void BM_Pairings(benchmark::State& state) {
  std::call_once(g_once, [] { g_server = tav_test::SignalServer::start(); });
  if (!g_server) return state.SkipWithError("tav-signal did not start");
  uint16_t port = port_of(g_server->ws_url());
  static const auto key = identity::new_key();  // the IDs stay bound to it across runs
  std::string id = "p" + std::to_string(state.thread_index());
  for (auto _ : state) {
    try {
      RawClient h = host(port, id, key);
      RawClient op(port, nullptr, operator_address());
      op.expect<signal::Sig::Challenge>();
      op.send(signal::connect_msg(id));
      op.expect<signal::Sig::Session>();
      h.expect<signal::Sig::Session>();
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pairings)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
