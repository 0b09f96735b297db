// The signalling client against a scripted loopback server.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "script_server.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"

using namespace tav_engine;
using namespace tav_engine::signal;
using namespace std::chrono_literals;
using tav_test::Link;
using tav_test::ScriptServer;
namespace ws = tav_engine::signal::ws;

namespace {

// Most scripts send this as their first text frame. The client's rendering of it through sig_json
// and wire_text must equal this exact string for the comparisons to hold.
const std::string kChallenge = R"({"nonce":"n1","t":"challenge"})";

// The client with everything its callback received. Its end waits for the signalling thread to
// finish, so that no thread of one test prints into the next.
struct Client {
  // Empty when connect failed, in which case error holds the message.
  std::optional<SignalClient> client;
  Receiver<Sig> rx;
  std::string error;

  explicit Client(const std::string& url, ClientOptions opt = {}) {
    auto [tx, r] = make_chan<Sig>();
    rx = std::move(r);
    // The callback runs on the signalling thread. Because the lambda owns tx, releasing the
    // callback drops the channel's sender, and rx then reports the end instead of waiting.
    auto c = SignalClient::connect(
        url, [tx = std::move(tx)](Sig s) { tx.send(std::move(s)); }, opt);
    if (c) {
      client.emplace(std::move(*c));
    } else {
      error = c.error();
    }
  }
  ~Client() {
    // Destroying the client first stops its thread. The drain below then waits until the sender is
    // released, or until 10 s pass with no message.
    client.reset();
    while (rx.recv_for(10s)) {
    }
  }
  // Every message until the callback is released (the thread ended), rendered as text.
  std::vector<std::string> all_until_end() {
    std::vector<std::string> got;
    for (;;) {
      auto s = rx.recv_for(10s);
      if (!s) {
        // A timeout is recorded, so a test expecting an end fails on a mismatch instead of
        // hanging. Any other error means the channel closed and the list is complete.
        if (s.error() == RecvError::Timeout) got.push_back("(time-out)");
        return got;
      }
      // Closed has no JSON form, so it is named. Every other message is rendered as wire text so
      // the tests can compare strings.
      got.push_back(std::holds_alternative<Sig::Closed>(s->v) ? "Closed" : wire_text(sig_json(*s)));
    }
  }
};

// Diagnostic lines printed while it lives.
struct DiagCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  DiagCapture() {
    // The sink may run on the signalling thread, so each append is taken under mu, and take copies
    // under the same lock.
    common::set_diag_sink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // The sink is reset so that nothing writes into this object after it is gone.
  ~DiagCapture() { common::set_diag_sink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Returns an empty answer for every request target. answer_for below also returns empty for
// targets it does not script, and those connect normally.
std::string accept_all(const std::string&) {
  return {};
}

}  // namespace

TEST(SignalClient, WsAndWssCarryFramesInOrder) {
  tav_test::TempDir dir;
  auto ca = tav_test::make_test_ca(dir.path());
  ASSERT_TRUE(ca);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto [seen_tx, seen] = make_chan<std::string>();
    // The same script runs over plain and TLS; an empty certificate path makes the server plain.
    ScriptServer server(
        accept_all,
        [&, seen_tx = seen_tx](Link& l) {
          l.send(ws::Op::Text, kChallenge);
          for (int i = 0; i < 2; ++i) {
            auto m = l.read();
            seen_tx.send(m ? m->payload : "(none)");
          }
          l.send(ws::Op::Close, ws::close_payload(1000, "bye"));
          l.read();  // the client's answer to the close
        },
        tls ? ca->server_cert : std::filesystem::path{}, ca->server_key);
    // Drops the test's own sender, so the script's copy is the only one left.
    seen_tx.reset();
    ClientOptions opt;
    opt.extra_ca_file = ca->ca_cert;
    // TLS connects by the name localhost, the name the test CA's server certificate is made for.
    Client c(tls ? server.url("localhost") : server.url(), opt);
    ASSERT_TRUE(c.client) << c.error;
    c.client->send(bye_msg("s1", false));
    c.client->send(register_msg("1", "K", "S"));
    EXPECT_EQ(*seen.recv_for(10s), R"({"final":false,"sid":"s1","t":"bye"})");
    EXPECT_EQ(*seen.recv_for(10s), R"({"id":"1","key":"K","sig":"S","t":"register"})");
    // The challenge arrives before the server's close, followed by exactly one Closed.
    EXPECT_EQ(c.all_until_end(), (std::vector<std::string>{kChallenge, "Closed"}));
    c.client->send(bye_msg("s1", true));  // after the end: dropped without a second Closed
  }
}

TEST(SignalClient, RefusesUntrustedOrWrongCertificateSayingWhy) {
  tav_test::TempDir dir, old_dir;
  auto ca = tav_test::make_test_ca(dir.path(), {"DNS:signal.example"});
  ASSERT_TRUE(ca);
  auto old = tav_test::make_test_ca(old_dir.path(), {"DNS:localhost"}, -1);
  ASSERT_TRUE(old);
  ScriptServer server(
      accept_all, [](Link&) {}, ca->server_cert, ca->server_key);
  ScriptServer expired(
      accept_all, [](Link&) {}, old->server_cert, old->server_key);
  // The CA's own certificate, which signed itself.
  ScriptServer self_signed(
      accept_all, [](Link&) {}, ca->ca_cert, dir.path() / "ca.key");
  struct Case {
    std::string url;
    std::string ca_file;  // trusted besides the system's
    std::string why;
  } cases[] = {
      {server.url("localhost"), ca->ca_cert, "он выдан для другого имени сервера"},
      {server.url("127.0.0.1"), ca->ca_cert, "он выдан для другого адреса сервера"},
      {server.url("localhost"), "", "его выдал неизвестный удостоверяющий центр"},
      {expired.url("localhost"), old->ca_cert, "срок его действия истёк"},
      {self_signed.url("localhost"), "", "он самоподписанный"},
  };
  for (const auto& c : cases) {
    ClientOptions opt;
    opt.extra_ca_file = c.ca_file;
    Client r(c.url, opt);
    EXPECT_FALSE(r.client);
    // The error always starts with the service word and the URL, then the certificate reason.
    EXPECT_EQ(r.error, "справочная " + c.url + ": сертификат сервера не принят: " + c.why);
  }
}

TEST(SignalClient, FollowsAtMostThreeRedirects) {
  tav_test::TempDir dir;
  auto ca = tav_test::make_test_ca(dir.path());
  ASSERT_TRUE(ca);
  ScriptServer plain(accept_all, [](Link& l) { l.send(ws::Op::Text, kChallenge); });
  // "/hop/N" redirects N more times (alternating absolute and relative Locations) before "/ws";
  // the server points at itself, so the answer learns its port once it is bound.
  auto answer_for = [&plain](std::shared_ptr<uint16_t> port, const char* scheme) {
    return [port, scheme, &plain](const std::string& target) -> std::string {
      if (target.starts_with("/hop/")) {
        int n = std::stoi(target.substr(5));
        std::string next = n > 1 ? fmt::format("/hop/{}", n - 1) : "/ws";
        std::string loc = n % 2 ? fmt::format("{}://localhost:{}{}", scheme, *port, next) : next;
        return fmt::format("HTTP/1.1 30{} Moved\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", n % 2 ? 2 : 7,
                           loc);
      }
      if (target == "/nowhere") return "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n";
      if (target == "/forbidden") return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      // The two 503 answers differ only in content type and body. The cases expect the text/plain
      // body as the reason, while the html page yields only the status line.
      if (target == "/full" || target == "/full-html") {
        const std::string body =
            target == "/full" ? "справочная переполнена: повторите позже\n" : "<p>full</p>";
        return fmt::format(
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
            target == "/full" ? "text/plain; charset=utf-8" : "text/html", body.size(), body);
      }
      // The TLS case uses this to send a wss client to the plain server.
      if (target == "/downgrade") return "HTTP/1.1 301 Moved\r\nLocation: " + plain.url() + "\r\n\r\n";
      return {};
    };
  };
  struct Case {
    const char* what;
    std::string path;
    bool tls;
    const char* error;  // nullptr: connects
  } cases[] = {
      {"three redirects", "/hop/3", false, nullptr},
      {"four redirects", "/hop/4", false, "слишком много перенаправлений"},
      {"three redirects over TLS", "/hop/3", true, nullptr},
      {"redirect without Location", "/nowhere", false, "перенаправление без адреса"},
      {"refused upgrade", "/forbidden", false, "403 Forbidden"},
      {"refused with the server's reason", "/full", false,
       ": справочная: справочная переполнена: повторите позже"},
      {"refused with a page, not a reason", "/full-html", false, "503 Service Unavailable"},
      {"wss redirected to ws", "/downgrade", true, "отклонено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = std::make_shared<uint16_t>(0);
    ScriptServer server(
        answer_for(port, c.tls ? "wss" : "ws"), [](Link& l) { l.send(ws::Op::Text, kChallenge); },
        c.tls ? ca->server_cert : std::filesystem::path{}, ca->server_key);
    *port = server.port();
    ClientOptions opt;
    opt.extra_ca_file = ca->ca_cert;
    std::string url = server.url("localhost", c.path);
    Client r(url, opt);
    // A null error means the connection should succeed.
    EXPECT_EQ(bool(r.client), !c.error) << r.error;
    if (!c.error) {
      EXPECT_EQ(wire_text(sig_json(*r.rx.recv_for(10s))), kChallenge);
    } else {
      EXPECT_TRUE(r.error.starts_with("справочная " + url + ": ")) << r.error;
      // Only a fragment of the error is pinned, after the common prefix.
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
}

TEST(SignalClient, ReadsFramesAsTheProtocolWants) {
  DiagCapture diag;
  auto [pong_tx, pongs] = make_chan<std::string>();
  ScriptServer server(accept_all, [pong_tx = pong_tx](Link& l) {
    // The client must answer this ping with a Pong carrying the same payload.
    l.send(ws::Op::Ping, "p1");
    auto pong = l.read();
    pong_tx.send(pong && pong->op == ws::Op::Pong ? pong->payload : "(no pong)");
    // None of these three reaches the callback. Judging by the three expected diag lines, only the
    // two text frames are reported.
    l.send(ws::Op::Binary, "\x01\x02");
    l.send(ws::Op::Text, "{not json");
    l.send(ws::Op::Text, R"({"t":"bogus"})");
    // A text message in three fragments with a ping between them.
    std::string msg = R"({"t":"registered","id":"42"})";
    // The message goes in three fragments: its first 5 bytes, the next 5, and the rest, whose
    // length byte is the size minus 10. The empty ping between them must be answered without
    // breaking reassembly.
    l.raw(std::string("\x01\x05", 2) + msg.substr(0, 5));
    l.send(ws::Op::Ping, "");
    l.raw(std::string("\x00\x05", 2) + msg.substr(5, 5));
    l.raw(std::string("\x80", 1) + char(msg.size() - 10) + msg.substr(10));
    l.send(ws::Op::Text, R"({"t":"bye","sid":"s","final":true})");
    l.send(ws::Op::Close, ws::close_payload(1001, "уходим"));
    auto answer = l.read();
    while (answer && answer->op == ws::Op::Pong) answer = l.read();
    pong_tx.send(answer && answer->op == ws::Op::Close ? "close " + ws::describe_close(answer->payload)
                                                       : "(none)");
  });
  pong_tx.reset();
  Client c(server.url());
  ASSERT_TRUE(c.client) << c.error;
  EXPECT_EQ(c.all_until_end(), (std::vector<std::string>{R"({"id":"42","t":"registered"})",
                                                         R"({"final":true,"sid":"s","t":"bye"})", "Closed"}));
  EXPECT_EQ(*pongs.recv_for(10s), "p1");
  EXPECT_EQ(*pongs.recv_for(10s), "close 1001");
  auto lines = diag.take();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with("справочная: непонятное сообщение {not json: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("справочная: непонятное сообщение {\"t\":\"bogus\"}: ")) << lines[1];
  // The server's close code and reason end up in a diagnostic line.
  EXPECT_EQ(lines[2], "справочная: сервер закрыл соединение 1001 «уходим»");
}

TEST(SignalClient, StreamFaultsEndWithOneClosed) {
  struct Case {
    const char* what;
    std::string bytes;  // sent after the challenge; then the server stops
  } cases[] = {
      {"connection closed without a close frame", ""},
      {"masked frame from the server", ws::encode_frame(ws::Op::Text, "{}", true)},
      {"unknown opcode", std::string("\x83\x00", 2)},
      {"frame longer than 16 MiB", std::string("\x81\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10)},
      {"continuation without a start", std::string("\x80\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptServer server(accept_all, [&](Link& l) {
      l.send(ws::Op::Text, kChallenge);
      // The empty case sends nothing more; the script then returns, so the connection closes with
      // no close frame.
      l.raw(c.bytes);
      if (!c.bytes.empty()) l.closed_by_peer(5s);  // the client gives up on the stream
    });
    Client cl(server.url());
    ASSERT_TRUE(cl.client) << cl.error;
    // Every fault ends the same way: the challenge, then exactly one Closed.
    EXPECT_EQ(cl.all_until_end(), (std::vector<std::string>{kChallenge, "Closed"}));
  }
}

TEST(SignalClient, DroppingSendsQueuedTextsThenClose) {
  auto [seen_tx, seen] = make_chan<std::string>();
  // Records each message until the close frame. The close frame is rendered through
  // describe_close.
  ScriptServer server(accept_all, [seen_tx = seen_tx](Link& l) {
    for (;;) {
      auto m = l.read();
      if (!m) return;
      seen_tx.send(m->op == ws::Op::Close ? "close " + ws::describe_close(m->payload) : m->payload);
      if (m->op == ws::Op::Close) return;
    }
  });
  seen_tx.reset();
  Client c(server.url());
  ASSERT_TRUE(c.client) << c.error;
  c.client->send(bye_msg("s9", true));
  // Dropping the client is expected to flush the queued bye and then send a close frame.
  c.client.reset();
  EXPECT_EQ(*seen.recv_for(10s), R"({"final":true,"sid":"s9","t":"bye"})");
  EXPECT_EQ(*seen.recv_for(10s), "close без кода");
  EXPECT_EQ(c.all_until_end(), std::vector<std::string>{});  // no Closed for a client that was dropped
}

TEST(SignalClient, NoticesADeadServer) {
  auto [seen_tx, seen] = make_chan<std::string>();
  ScriptServer server(accept_all, [seen_tx = seen_tx](Link& l) {
    l.send(ws::Op::Text, kChallenge);
    // Reads but never answers: the client's keep-alive ping goes unanswered.
    auto m = l.read();
    seen_tx.send(m && m->op == ws::Op::Ping ? "ping" : "(other)");
    l.closed_by_peer(5s);
  });
  seen_tx.reset();
  ClientOptions opt;
  // The client pings after 100 ms of quiet and gives up 400 ms later when no answer comes. The
  // script reads that ping and never answers it.
  opt.ping_after = 100ms;
  opt.dead_after = 400ms;
  Client c(server.url(), opt);
  ASSERT_TRUE(c.client) << c.error;
  EXPECT_EQ(c.all_until_end(), (std::vector<std::string>{kChallenge, "Closed"}));
  EXPECT_EQ(*seen.recv_for(10s), "ping");
}

TEST(SignalClient, ConnectFailures) {
  ScriptServer silent([](const std::string&) { return std::string("silent"); }, [](Link&) {});
  // A port taken from free_tcp_port with no server behind it, so the connect is refused.
  uint16_t nobody = tav_test::free_tcp_port();
  ClientOptions opt;
  // Bounds the wait on the silent server to 300 ms.
  opt.open_timeout = 300ms;
  // The cases are a wrong scheme, a missing host, a port out of range, a port with no listener,
  // and a server that never completes the handshake.
  const std::string urls[] = {
      "http://127.0.0.1/ws", "ws://", "ws://127.0.0.1:99999/ws", fmt::format("ws://127.0.0.1:{}/ws", nobody),
      silent.url(),  // accepts but never answers the handshake
  };
  for (const auto& url : urls) {
    Client c(url, opt);
    EXPECT_FALSE(c.client) << url;
    EXPECT_TRUE(c.error.starts_with("справочная " + url + ": ")) << c.error;
  }
}
