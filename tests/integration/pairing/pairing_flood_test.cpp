// Strangers who know a host's ID and ask for it in a loop, taking the "session" and never sending
// an offer, against the real signalling server and the real host service (facade_driver host): a
// real operator (session_driver) that tries every 5 s still gets in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/facade_host.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
namespace ws = tav_engine::signal::ws;
using Clock = std::chrono::steady_clock;

namespace {

// The strangers' own address: the operator comes from 127.0.0.1, as the host does.
constexpr const char* kStrangerIp = "127.0.0.2";

// A plain WebSocket client of the signalling server from a chosen local address, blocking, with
// reads bounded by a deadline.
class PlainClient {
 public:
  static std::optional<PlainClient> open(uint16_t port, const char* from_ip) {
    PlainClient c;
    c.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(c.fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(c.fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
      return std::nullopt;
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        ws::new_client_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!c.write(upgrade)) return std::nullopt;
    std::string head;
    const auto until = Clock::now() + 20s;
    while (!ws::head_end(head)) {
      char ch;
      if (!c.read_some(&ch, 1, until)) return std::nullopt;
      head.push_back(ch);
    }
    if (head.find(" 101 ") == std::string::npos) return std::nullopt;
    c.reader_.feed(head.substr(*ws::head_end(head)));
    return c;
  }
  PlainClient(PlainClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), reader_(std::move(o.reader_)) {}
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const tav_engine::common::Json& msg) {
    return write(ws::encode_frame(ws::Op::Text, sig::wire_text(msg), true));
  }
  // The next message of the server; `Closed` when the connection ended, nullopt at the deadline.
  std::optional<sig::Sig> next(Clock::time_point until) {
    for (;;) {
      auto m = reader_.next();
      if (!m) return sig::Sig{sig::Sig::Closed{}};
      if (*m) {
        if ((*m)->op == ws::Op::Close) return sig::Sig{sig::Sig::Closed{}};
        if ((*m)->op != ws::Op::Text) continue;
        auto s = sig::read_sig((*m)->payload);
        if (s) return std::move(*s);
        continue;
      }
      char buf[4096];
      ssize_t n = read_some(buf, sizeof buf, until);
      if (n < 0) return std::nullopt;
      if (n == 0) return sig::Sig{sig::Sig::Closed{}};
      reader_.feed({buf, size_t(n)});
    }
  }

 private:
  PlainClient() = default;
  bool write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Bytes read; 0 at the end of the stream (or an error); -1 at the deadline.
  ssize_t read_some(char* buf, size_t size, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return -1;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, int(std::min(left, 100ms).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      ssize_t n = ::recv(fd_, buf, size, 0);
      return n < 0 ? 0 : n;
    }
  }

  int fd_ = -1;
  ws::Reader reader_{false};
};

// Strangers from one address, each in a loop: ask for the host; when paired, hold the pairing
// without a word until the server ends it (the host gave up), then ask again; when refused, ask
// again a moment later.
class Strangers {
 public:
  Strangers(uint16_t port, std::string id, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port, id] { loop(port, id); });
  }
  ~Strangers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t pairings() const { return pairings_; }
  size_t refusals(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [text, count] : refusals_)
      if (text.find(part) != std::string::npos) n += count;
    return n;
  }
  std::string refusal_texts() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [text, count] : refusals_) out += fmt::format("  {} × {}\n", count, text);
    return out;
  }

 private:
  void loop(uint16_t port, const std::string& id) {
    while (!stop_) {
      auto c = PlainClient::open(port, kStrangerIp);
      if (!c) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto challenge = c->next(Clock::now() + 20s);
      if (!challenge || !std::holds_alternative<sig::Sig::Challenge>(challenge->v)) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      c->send(sig::connect_msg(id));
      auto answer = c->next(Clock::now() + 20s);
      if (answer && std::holds_alternative<sig::Sig::Session>(answer->v)) {
        ++pairings_;
        // Held until the server says the pairing is over.
        while (!stop_) {
          auto s = c->next(Clock::now() + 200ms);
          if (s &&
              (std::holds_alternative<sig::Sig::Bye>(s->v) || std::holds_alternative<sig::Sig::Closed>(s->v)))
            break;
        }
        continue;
      }
      if (answer) {
        if (auto* e = std::get_if<sig::Sig::Error>(&answer->v)) {
          std::lock_guard lock(mu_);
          ++refusals_[std::regex_replace(e->msg, std::regex("[0-9]+ с$"), "N с")];
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> pairings_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> refusals_;
  std::vector<std::thread> threads_;
};

uint16_t port_of(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

class PairingFlood : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A fresh server (which has counted nobody yet) and a host registered with it.
  void start() {
    host_ = FacadeHost{};
    signal_ = SignalServer::start();
    ASSERT_TRUE(signal_);
    display_ = Xvfb::start(640, 480);
    ASSERT_TRUE(display_);
    env_ = {{"TAV_SERVER", signal_->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display_->display()}};
    auto e = env_;
    e["TAV_DATA_DIR"] = host_.data->path().string();
    host_.proc = Process::start({FACADE_DRIVER, "host"}, e, host_.out);
    ASSERT_TRUE(host_.proc);
    ASSERT_TRUE(host_.wait_for("EVENT Ready", 1, 60s)) << host_.output();
    id_ = host_.id();
    ASSERT_FALSE(id_.empty()) << host_.output();
  }

  std::map<std::string, std::string> env_;
  std::optional<SignalServer> signal_;
  std::optional<Xvfb> display_;
  FacadeHost host_;
  std::string id_;
};

}  // namespace

// A pairing that brings no offer is given up after a few seconds, not after the whole connection
// time; it was no session, so the host is ready again with the code it had.
TEST_F(PairingFlood, APairingWithoutAnOfferIsGivenUpAndTheCodeStays) {
  const std::string code = host_.code();
  auto c = PlainClient::open(port_of(signal_->ws_url()), kStrangerIp);
  ASSERT_TRUE(c);
  auto challenge = c->next(Clock::now() + 20s);
  ASSERT_TRUE(challenge && std::holds_alternative<sig::Sig::Challenge>(challenge->v));
  c->send(sig::connect_msg(id_));
  auto session = c->next(Clock::now() + 20s);
  ASSERT_TRUE(session && std::holds_alternative<sig::Sig::Session>(session->v));
  const auto paired_at = Clock::now();
  // The server passes the host's goodbye on: the pairing is over.
  std::optional<sig::Sig> end;
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    end = c->next(until);
    if (!end || !std::holds_alternative<sig::Sig::Signal>(end->v)) break;
  }
  ASSERT_TRUE(end && std::holds_alternative<sig::Sig::Bye>(end->v)) << host_.output();
  EXPECT_FALSE(std::get<sig::Sig::Bye>(end->v).final);
  ASSERT_TRUE(host_.wait_for("EVENT Ready", 2, 60s)) << host_.output();
  std::cout << fmt::format(
      "held for {} ms\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paired_at).count());
  EXPECT_TRUE(host_.has("EVENT Ended предложение соединения не пришло")) << host_.output();
  EXPECT_EQ(host_.code(), code) << host_.output();
  EXPECT_EQ(host_.count("EVENT Reconnecting"), 0u) << host_.output();
}

// One stranger, then ten from one address, ask in a loop; the operator tries every 5 s with the
// host's current code and is paired at least 9 times of 10.
TEST_F(PairingFlood, ARealOperatorGetsInWhileStrangersAskInALoop) {
  for (int count : {1, 10}) {
    SCOPED_TRACE(fmt::format("{} stranger(s)", count));
    if (count != 1) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    Strangers flood(port_of(signal_->ws_url()), id_, count);
    // A stranger who has just begun gets a couple of pairings, as an operator who retries does;
    // the operator comes while the loop runs on.
    for (auto until = Clock::now() + 30s;
         Clock::now() < until && flood.refusals("слишком много попыток") == 0;)
      std::this_thread::sleep_for(100ms);
    const size_t before = flood.pairings();

    TempDir op_data;  // one operator: the host key it pins stays known between tries
    int paired = 0, started = 0;
    std::string failures;
    const auto t0 = Clock::now();
    for (int k = 0; k < 10; ++k) {
      std::this_thread::sleep_until(t0 + k * 5s);
      const size_t ready_before = host_.count("EVENT Ready");
      LoggedRun op;
      auto e = env_;
      e["TAV_DATA_DIR"] = op_data.path().string();
      op.proc = Process::start(
          {SESSION_DRIVER, "operator", id_, "--code", host_.code(), "--close-after-ms", "0"}, e, op.out);
      ASSERT_TRUE(op.proc);
      ASSERT_TRUE(op.proc->wait(120s).has_value()) << op.output();
      if (op.has("сессия ")) {
        ++paired;
      } else {
        failures += fmt::format("try {}: {}", k, op.output());
      }
      if (op.has("EVENT Started")) ++started;
      // The host is back once its next attempt has registered.
      ASSERT_TRUE(host_.wait_for("EVENT Ready", ready_before + 1, 120s)) << host_.output();
    }
    const size_t during = flood.pairings() - before;
    std::cout << fmt::format(
        "strangers {}: operator paired {}/10, started {}/10 in {} s; the strangers were paired {} times "
        "before and {} times during the tries; refusals:\n{}",
        count, paired, started, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count(),
        before, during, flood.refusal_texts());
    EXPECT_GE(before, 1u) << "the strangers never got the host: no attack was made";
    EXPECT_GE(paired, 9) << failures << host_.output();
  }
}
