// The relay client against a real coturn on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/coturn.h"
#include "tav_engine/turn/client.h"

using namespace tav_engine;
using namespace tav_engine::turn;
namespace stun = tav_rtc::stun;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One session side: its UDP socket and, once allocated, its relay client.
struct Side {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  Addr local;
  std::optional<TurnClient> turn;
  std::vector<Message> answers;  // server messages that carried no payload

  Side() {
    sockaddr_storage s{};
    socklen_t len = Addr::parse("127.0.0.1:0")->to_sockaddr(s);
    bind(fd, reinterpret_cast<sockaddr*>(&s), len);
    len = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    local = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&s));
  }
  ~Side() { close(fd); }

  Result<void> allocate(const tav_test::Coturn& server, const std::string& password) {
    auto r = TurnClient::allocate(fd, *Addr::parse("127.0.0.1:" + std::to_string(server.port())),
                                  server.user(), password);
    if (!r) return fail(r.error());
    turn.emplace(std::move(*r));
    return {};
  }
  void send(std::span<const uint8_t> b) const {
    sockaddr_storage s{};
    socklen_t len = turn->server().to_sockaddr(s);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
  }
  void send_to_peer(const Addr& peer, std::string_view payload) {
    for (auto& d : turn->wrap(peer, bytes_of(payload), Clock::now())) send(d);
  }
  // Sends a due refresh, as the session loop does on every turn.
  void poll() {
    if (auto refresh = turn->poll(Clock::now())) send(*refresh);
  }
  // Reads the socket until a relayed payload arrives or `within` has passed; the server's other
  // messages go through `handle` and are kept in `answers`.
  std::optional<Relayed> receive(std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::span<const uint8_t> d(buf, static_cast<size_t>(n));
      if (auto relayed = turn->handle(d)) return relayed;
      if (auto m = Message::decode(d)) answers.push_back(*m);
    }
    return std::nullopt;
  }
  // Reads until an answer of type `typ` (or one of `types`) is among `answers`.
  bool await(uint16_t typ, std::chrono::milliseconds within = 3000ms) { return await_any({typ}, within); }
  bool await_any(std::initializer_list<uint16_t> types, std::chrono::milliseconds within = 3000ms) {
    auto until = Clock::now() + within;
    for (;;) {
      for (auto& m : answers)
        if (std::find(types.begin(), types.end(), m.typ) != types.end()) return true;
      if (Clock::now() >= until) return false;
      receive(50ms);
    }
  }
};

std::string text_of(const Relayed& r) {
  return std::string(r.payload.begin(), r.payload.end());
}

// Carries `payload` from `from` to `to` through both relays and checks what arrives.
void expect_relayed(Side& from, Side& to, const std::string& payload) {
  from.send_to_peer(to.turn->relayed(), payload);
  auto got = to.receive(3000ms);
  ASSERT_TRUE(got) << "nothing relayed: " << payload;
  EXPECT_EQ(got->peer, from.turn->relayed());
  EXPECT_EQ(text_of(*got), payload);
}

// Both sides allocate and permit each other, as two peers exchanging connectivity checks would.
void pair_up(Side& a, Side& b) {
  b.send_to_peer(a.turn->relayed(), "early");  // a has no permission yet: dropped by the server
  ASSERT_TRUE(b.await(stun::type::CREATE_PERMISSION_SUCCESS));
  expect_relayed(a, b, "ping");
  ASSERT_TRUE(a.await(stun::type::CREATE_PERMISSION_SUCCESS));
  expect_relayed(b, a, "pong");
}

}  // namespace

TEST(TurnCoturn, AllocatesRelaysBothWaysAndReleases) {
  auto server = tav_test::Coturn::start();
  ASSERT_TRUE(server);
  Side a, b;
  for (Side* s : {&a, &b}) {
    auto r = s->allocate(*server, server->password());
    ASSERT_TRUE(r) << r.error() << "\n" << server->log();
    EXPECT_EQ(s->turn->mapped(), s->local);
    EXPECT_EQ(s->turn->relayed().ip_string(), "127.0.0.1");
    EXPECT_EQ(s->turn->realm(), server->realm());
  }
  EXPECT_NE(a.turn->relayed(), b.turn->relayed());
  pair_up(a, b);
  expect_relayed(a, b, std::string(1200, 'x'));

  // The release: coturn confirms it with lifetime 0 and drops the allocation on its next timer tick;
  // after that the allocation is unknown to it.
  a.answers.clear();
  a.send(a.turn->deallocate());
  ASSERT_TRUE(a.await(stun::type::REFRESH_SUCCESS));
  EXPECT_EQ(a.answers.back().u32(stun::attr::LIFETIME), 0u);
  // Coturn's log says when it has dropped the allocation, with what it relayed for it.
  const std::string closed =
      "closed \\(2nd stage\\)[^\n]*remote 127\\.0\\.0\\.1:" + std::to_string(a.local.port);
  ASSERT_TRUE(server->wait_log(closed, 20s)) << server->log();
  // Through a's relay went "ping" and 1200 bytes out, and "pong" in (the server counts what reached
  // the relay, the "early" payload it dropped for want of a permission too).
  const auto usage = server->peer_usage();
  EXPECT_EQ(usage.to_peers, 4u + 1200u) << server->log();
  EXPECT_GE(usage.from_peers, 4u) << server->log();
  auto key = stun::long_term_key(server->user(), server->realm(), server->password());
  auto refresh = [&](std::string_view nonce) {
    Message m = Message::create(stun::type::REFRESH_REQUEST);
    m.add_text(stun::attr::USERNAME, server->user())
        .add_text(stun::attr::REALM, server->realm())
        .add_text(stun::attr::NONCE, nonce)
        .add_u32(stun::attr::LIFETIME, 600);
    return request(a.fd, a.turn->server(), m.encode(key));
  };
  auto answer = refresh(a.turn->nonce());
  ASSERT_TRUE(answer) << answer.error();
  // The nonce belonged to the released allocation too.
  if (answer->error_code() == 438) answer = refresh(answer->text(stun::attr::NONCE).value_or(""));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->error_code(), 437);  // allocation mismatch: there is none any more
}

TEST(TurnCoturn, WrongPasswordIsRefused) {
  auto server = tav_test::Coturn::start();
  ASSERT_TRUE(server);
  Side a;
  auto r = a.allocate(*server, "not the password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TURN Allocate: ошибка Some(401)");
}

TEST(TurnCoturn, StaleNonceIsFollowedByWorkingRefreshAndPermissions) {
  auto server = tav_test::Coturn::start({.stale_nonce_s = 2});
  ASSERT_TRUE(server);
  Side a, b;
  ASSERT_TRUE(a.allocate(*server, server->password()));
  ASSERT_TRUE(b.allocate(*server, server->password()));
  pair_up(a, b);
  std::string first_nonce = a.turn->nonce();

  // The scheduled refresh is sent until it meets the stale nonce (the server's nonce lives 2 s); the
  // 438 brings a new one and an immediate refresh.
  bool stale = false;
  for (auto until = Clock::now() + 30s; !stale && Clock::now() < until;) {
    a.answers.clear();
    auto refresh = a.turn->poll(a.turn->refresh_at());
    ASSERT_TRUE(refresh);
    a.send(*refresh);
    ASSERT_TRUE(a.await_any({stun::type::REFRESH_ERROR, stun::type::REFRESH_SUCCESS})) << server->log();
    stale = a.turn->nonce() != first_nonce;
    if (!stale) std::this_thread::sleep_for(200ms);  // the nonce is still fresh: ask again shortly
  }
  ASSERT_TRUE(stale) << server->log();
  a.answers.clear();
  a.poll();
  ASSERT_TRUE(a.await(stun::type::REFRESH_SUCCESS)) << server->log();
  EXPECT_FALSE(a.turn->poll(Clock::now()));

  // The permission is renewed with the new nonce before the next payload.
  auto out = a.turn->wrap(b.turn->relayed(), bytes_of("after"), Clock::now());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Message::decode(out[0])->typ, stun::type::CREATE_PERMISSION_REQUEST);
  for (auto& d : out) a.send(d);
  ASSERT_TRUE(a.await(stun::type::CREATE_PERMISSION_SUCCESS)) << server->log();
  auto got = b.receive(3000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "after");
}

TEST(TurnCoturn, ShortGrantedLifetimeIsRefreshedInTime) {
  auto server = tav_test::Coturn::start({.max_lifetime_s = 3});
  ASSERT_TRUE(server);
  Side a, b;
  auto allocated_at = Clock::now();
  ASSERT_TRUE(a.allocate(*server, server->password()));
  ASSERT_TRUE(b.allocate(*server, server->password()));
  EXPECT_LE(a.turn->refresh_at() - allocated_at, 2s);
  pair_up(a, b);

  // Run both sides' loops for well past the granted lifetime.
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    for (Side* s : {&a, &b}) {
      s->poll();
      s->receive(50ms);
    }
  }
  b.send_to_peer(a.turn->relayed(), "still here");
  auto got = a.receive(3000ms);
  ASSERT_TRUE(got) << server->log();
  EXPECT_EQ(text_of(*got), "still here");
}
