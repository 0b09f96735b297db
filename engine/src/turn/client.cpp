/*
 * A TURN client over a UDP socket that the caller owns. allocate runs the blocking Allocate
 * exchange: first unauthenticated, to learn realm and nonce, then signed with the long-term key.
 * It returns a TurnClient holding the relayed and mapped IPv4 addresses. After that nothing here
 * touches the socket: poll, wrap, handle and deallocate only build or read datagrams, which the
 * caller sends and receives. poll yields a Refresh when refresh_at_ is due, wrap turns a payload
 * into a Send indication with a CreatePermission ahead of it when needed, and handle unpacks Data
 * indications, follows nonce changes and learns granted lifetimes from Refresh answers.
 */
#include "tav_engine/turn/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tav_engine/common/sys_error.h"

namespace tav_engine::turn {
namespace stun = tav_rtc::stun;
using namespace std::chrono_literals;

namespace {

// Each request is sent up to three times, and each send waits up to WAIT for its answer, so a
// silent server makes request fail after about three seconds.
constexpr int ATTEMPTS = 3;
constexpr auto WAIT = 1s;
constexpr size_t RECV_BUFFER = 2048;
constexpr uint8_t UDP_TRANSPORT[4] = {17, 0, 0, 0};

// The address with the port cleared: permissions belong to an IP address.
Addr ip_only(Addr a) {
  a.port = 0;
  return a;
}

// Reads an XOR address attribute and treats an IPv6 address like a missing one, since this client
// keeps only IPv4 addresses.
std::optional<Addr> ipv4_xor(const Message& m, uint16_t type) {
  auto a = m.xor_addr(type);
  if (!a || a->v6) return std::nullopt;
  return a;
}

// A missing attribute gives an empty string, so a realm or nonce may come out empty rather than as
// an error.
std::string attr_text(const Message& m, uint16_t type) {
  return std::string(m.text(type).value_or(""));
}

void add_credentials(Message& m, const std::string& user, const std::string& realm,
                     const std::string& nonce) {
  m.add_text(stun::attr::USERNAME, user)
      .add_text(stun::attr::REALM, realm)
      .add_text(stun::attr::NONCE, nonce);
}

}  // namespace

// IPv6 is refused here, so the empty transaction id passed to the encoder is only ever used with
// IPv4 addresses.
Result<Bytes> xor_addr(const Addr& a) {
  if (a.v6) return fail("TURN-клиент прототипа поддерживает только IPv4");
  return stun::encode_xor_addr(a, {});
}

// Sends one request and waits for the answer whose source equals server and whose transaction id
// equals bytes 8 to 19 of the request, where the STUN header keeps it. Other datagrams on the
// socket are read and dropped. cancelled, if set, is checked before each wait of at most 100 ms,
// so cancelling takes effect within about that time.
Result<Message> request(int socket, const Addr& server, std::span<const uint8_t> bytes,
                        const std::function<bool()>& cancelled) {
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(common::sys_text(errno));
  sockaddr_storage to{};
  socklen_t to_len = server.to_sockaddr(to);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0)
      return fail("TURN send: " + common::sys_text(errno));
    auto until = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
      // Rounding up keeps a positive remainder from becoming a zero timeout: with 0.3 ms left,
      // left is 1 ms and poll still waits instead of returning at once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (cancelled && cancelled()) return fail(TurnClient::CANCELLED);
      pollfd p{.fd = socket, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min(left, 100ms).count()));
      // EINTR only retries the wait; any other poll error ends this round, and the request is sent
      // again if attempts remain.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      uint8_t buf[RECV_BUFFER];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT keeps the read from blocking even if poll's readiness no longer holds.
      ssize_t n =
          recvfrom(socket, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;  // any other receive error ends this round, as a time-out would
      }
      auto source = Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!source || *source != server) continue;
      auto answer = Message::decode({buf, static_cast<size_t>(n)});
      // The length check guards the read of the request's transaction id at offset 8.
      if (!answer || bytes.size() < stun::HEADER_SIZE ||
          !std::equal(answer->tid.begin(), answer->tid.end(), bytes.begin() + 8))
        continue;
      return std::move(*answer);
    }
  }
  return fail(fmt::format("TURN: сервер {} не отвечает", server.to_string()));
}

Result<TurnClient> TurnClient::allocate(int socket, const Addr& server, std::string_view user,
                                        std::string_view password, const std::function<bool()>& cancelled) {
  auto first = request(socket, server,
                       Message::create(stun::type::ALLOCATE_REQUEST)
                           .add(stun::attr::REQUESTED_TRANSPORT, UDP_TRANSPORT)
                           .encode(),
                       cancelled);
  if (!first) return fail(first.error());
  // A server that allocates without authentication is not the server we were given credentials for.
  if (first->typ != stun::type::ALLOCATE_ERROR || first->error_code() != 401)
    return fail(fmt::format("TURN: ожидался ответ 401, пришло 0x{:04x}", first->typ));

  TurnClient c;
  c.server_ = server;
  c.user_ = std::string(user);
  // A missing REALM or NONCE leaves the field empty; the key is still derived from user, realm and
  // password.
  c.realm_ = attr_text(*first, stun::attr::REALM);
  c.nonce_ = attr_text(*first, stun::attr::NONCE);
  c.key_ = stun::long_term_key(c.user_, c.realm_, password);

  // stale_once allows one retry after a 438 (stale nonce) answer carrying a new NONCE; a second
  // such answer fails instead of looping.
  for (bool stale_once = false;;) {
    Message m = Message::create(stun::type::ALLOCATE_REQUEST);
    m.add(stun::attr::REQUESTED_TRANSPORT, UDP_TRANSPORT).add_u32(stun::attr::LIFETIME, LIFETIME_S);
    add_credentials(m, c.user_, c.realm_, c.nonce_);
    auto answer = request(socket, server, m.encode(c.key_), cancelled);
    if (!answer) return fail(answer.error());
    if (answer->typ == stun::type::ALLOCATE_SUCCESS) {
      auto relayed = ipv4_xor(*answer, stun::attr::XOR_RELAYED_ADDRESS);
      if (!relayed) return fail("нет XOR-RELAYED-ADDRESS");
      auto mapped = ipv4_xor(*answer, stun::attr::XOR_MAPPED_ADDRESS);
      if (!mapped) return fail("нет XOR-MAPPED-ADDRESS");
      c.relayed_ = *relayed;
      c.mapped_ = *mapped;
      auto now = std::chrono::steady_clock::now();
      // The next Refresh is due after REFRESH_EVERY, unless a granted LIFETIME calls for one
      // sooner.
      c.refresh_at_ = now + REFRESH_EVERY;
      if (auto life = answer->u32(stun::attr::LIFETIME)) c.granted(*life, now);
      return c;
    }
    auto code = answer->error_code();
    if (code == 438) {
      if (stale_once) return fail("TURN Allocate: nonce устаревает повторно");
      stale_once = true;
      c.nonce_ = attr_text(*answer, stun::attr::NONCE);
      continue;
    }
    if (code) return fail(fmt::format("TURN Allocate: ошибка Some({})", *code));
    return fail("TURN Allocate: ошибка None");
  }
}

// A server may grant less than it was asked for; refreshing at half the granted lifetime keeps the
// allocation from lapsing between two refreshes.
void TurnClient::granted(uint32_t lifetime_s, Instant since) {
  if (lifetime_s == 0) return;
  // Half the lifetime, in milliseconds: a grant of 600 s gives 300000 ms, and period_ becomes the
  // smaller of that and REFRESH_EVERY.
  period_ = std::min<std::chrono::milliseconds>(REFRESH_EVERY,
                                                std::chrono::milliseconds(uint64_t{lifetime_s} * 500));
  // refresh_at_ can only move earlier here, counted from since, the time the request was sent.
  refresh_at_ = std::min(refresh_at_, since + period_);
}

Message TurnClient::authed(uint16_t typ) const {
  Message m = Message::create(typ);
  add_credentials(m, user_, realm_, nonce_);
  return m;
}

// Returns a signed Refresh once now reaches refresh_at_ and schedules the next one period_ later.
// Its transaction id and send time are kept so that handle can match the answer.
std::optional<Bytes> TurnClient::poll(Instant now) {
  if (now < refresh_at_) return std::nullopt;
  refresh_at_ = now + period_;
  Message m = authed(stun::type::REFRESH_REQUEST);
  m.add_u32(stun::attr::LIFETIME, LIFETIME_S);
  refresh_tid_ = m.tid;
  refresh_sent_ = now;
  return m.encode(key_);
}

// Returns the datagrams to send to the server, in order. A CreatePermission for the peer's IP
// comes first when none was made yet or the last one is at least PERMISSION_RENEW_AFTER old; the
// Send indication follows. An IPv6 peer or a failed encoding yields an empty vector.
std::vector<Bytes> TurnClient::wrap(const Addr& peer, std::span<const uint8_t> payload, Instant now) {
  auto peer_value = xor_addr(peer);
  if (!peer_value) return {};
  Message send = Message::create(stun::type::SEND_INDICATION);
  send.add(stun::attr::XOR_PEER_ADDRESS, *peer_value).add(stun::attr::DATA, payload);
  Bytes send_bytes = send.encode();
  if (send_bytes.empty()) return {};

  std::vector<Bytes> out;
  // Permissions are keyed by IP alone, so two ports of one peer share one entry; the time stored
  // is when the request was built.
  auto [it, fresh] = permissions_.try_emplace(ip_only(peer), now);
  if (fresh || now - it->second >= PERMISSION_RENEW_AFTER) {
    it->second = now;
    Message perm = authed(stun::type::CREATE_PERMISSION_REQUEST);
    perm.add(stun::attr::XOR_PEER_ADDRESS, *peer_value);
    out.push_back(perm.encode(key_));
  }
  out.push_back(std::move(send_bytes));
  return out;
}

// Returns a payload only for a Data indication with an IPv4 peer and a DATA attribute. Every other
// datagram returns nullopt, possibly after updating state.
std::optional<Relayed> TurnClient::handle(std::span<const uint8_t> datagram) {
  auto m = Message::decode(datagram);
  if (!m) return std::nullopt;
  if (m->typ == stun::type::DATA_INDICATION) {
    auto peer = ipv4_xor(*m, stun::attr::XOR_PEER_ADDRESS);
    const stun::Attr* data = m->find(stun::attr::DATA);
    if (!peer || !data) return std::nullopt;
    return Relayed{*peer, data->value};
  }
  // A stale-nonce error answer to any request takes the new NONCE and clears permissions, so wrap
  // renews each one with that nonce. It also sets refresh_at_ to its minimum, so the next poll
  // sends a Refresh at once.
  if (stun::is_error(m->typ) && m->error_code() == 438) {
    nonce_ = attr_text(*m, stun::attr::NONCE);
    permissions_.clear();
    refresh_at_ = Instant::min();
    return std::nullopt;
  }
  // Only the answer to our latest Refresh may tell a shorter lifetime.
  if (m->typ == stun::type::REFRESH_SUCCESS && refresh_tid_ == m->tid) {
    if (auto life = m->u32(stun::attr::LIFETIME)) granted(*life, refresh_sent_);
  }
  return std::nullopt;
}

// A Refresh with LIFETIME 0, which a TURN server takes as deleting the allocation; the caller
// sends the bytes.
Bytes TurnClient::deallocate() const {
  Message m = authed(stun::type::REFRESH_REQUEST);
  m.add_u32(stun::attr::LIFETIME, 0);
  return m.encode(key_);
}

}  // namespace tav_engine::turn
