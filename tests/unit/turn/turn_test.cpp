/*
 * Tests TurnClient's Allocate exchange and its later relay state against a ScriptedServer, a
 * thread that listens on a loopback UDP socket and answers each decoded STUN request with the next
 * step of its script. Steps built by unauthorized, error, success and after_decoys send replies
 * through the server's reply helpers, and the server records every datagram it receives with its
 * kernel arrival time. TurnAllocate tests run allocate_with and then compare the result, or its
 * error text, and the recorded requests against expectations. The Allocated fixture allocates once
 * in SetUp and keeps only the client, whose poll, wrap, handle and deallocate are then driven with
 * explicit instants instead of real waiting.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "tav_engine/common/sys_error.h"
#include "tav_engine/turn/client.h"

using namespace tav_engine;
using namespace tav_engine::turn;
namespace stun = tav_rtc::stun;
using namespace std::chrono_literals;

namespace {

// Credentials shared by client and server: success replies are signed with the long-term key built
// from these three values, and the client signs its requests with the same key.
const char* USER = "alice";
const char* PASSWORD = "pa:ss";
const char* REALM = "example.org";

// A view of the string's own bytes, not a copy: it is valid only while the string it was made from
// is alive.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A UDP socket on 127.0.0.1, closed by the destructor.
struct Socket {
  // The socket is created in the member initializer, before the constructor body binds it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  Addr addr;
  Socket() {
    sockaddr_storage s{};
    // Port 0 lets the kernel choose a free port, so getsockname must read the real address back
    // into addr.
    socklen_t len = Addr::parse("127.0.0.1:0")->to_sockaddr(s);
    bind(fd, reinterpret_cast<sockaddr*>(&s), len);
    len = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    addr = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&s));
  }
  ~Socket() { close(fd); }
  void send_to(const Addr& to, std::span<const uint8_t> b) const {
    sockaddr_storage s{};
    socklen_t len = to.to_sockaddr(s);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
  }
};

// One datagram as the server saw it: the raw bytes, whether or not they decode as STUN.
struct Received {
  Bytes bytes;
  // When the datagram reached the socket, by the kernel's clock: how long this server's thread took
  // to get to it on a loaded machine does not count.
  std::chrono::nanoseconds at;
};

// A relay server played from a script: each request it receives is answered by the next step.
class ScriptedServer {
 public:
  // A step gets the request and the client's address and sends what it likes (or nothing).
  using Step = std::function<void(ScriptedServer&, const Message& req, const Addr& from)>;

  // The thread starts in the initializer list, and thread_ is declared last, so the sockets,
  // steps, mutex, list and stop flag all exist before run() touches them.
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)), thread_([this] { run(); }) {
    const int on = 1;
    setsockopt(sock_.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);  // before anyone knows the address
  }
  // run() polls with a 20 ms time-out, so it sees stop_ within about one poll and join() returns
  // soon after.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  const Addr& addr() const { return sock_.addr; }
  // Only success replies are keyed; errors are sent without integrity, as a 401 is sent before the
  // client has a nonce.
  void reply(const Addr& to, const Message& m, bool keyed = false) {
    auto key = stun::long_term_key(USER, REALM, PASSWORD);
    sock_.send_to(to, keyed ? m.encode(key) : m.encode());
  }
  void send_raw(const Addr& to, std::span<const uint8_t> b) { sock_.send_to(to, b); }
  // Sent from the second socket, so the transaction ID matches but the source port differs; the
  // client must not accept it as the server's answer.
  void reply_from_other_port(const Addr& to, const Message& m) { other_.send_to(to, m.encode()); }
  // Returns a copy under the lock, so a test can read it while the server thread keeps appending.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Every datagram is recorded, including ones that do not decode and ones that arrive after the
  // script is used up; only decoded messages consume a step, and with no steps left the server
  // stays silent.
  void run() {
    size_t next = 0;
    while (!stop_) {
      pollfd p{.fd = sock_.fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_storage from{};
      iovec iov{.iov_base = buf, .iov_len = sizeof buf};
      // Room for exactly one control message carrying a timespec, aligned as cmsghdr requires.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(sock_.fd, &msg, 0);
      if (n <= 0) continue;
      // Stays zero if the kernel attached no timestamp.
      timespec arrived{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      {
        std::lock_guard lock(mu_);
        received_.push_back({Bytes(buf, buf + n), std::chrono::seconds(arrived.tv_sec) +
                                                      std::chrono::nanoseconds(arrived.tv_nsec)});
      }
      // A step gets the sender's real address, which success echoes back as the mapped address.
      auto req = Message::decode({buf, static_cast<size_t>(n)});
      if (req && next < steps_.size())
        steps_[next++](*this, *req, *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&from)));
    }
  }

  Socket sock_, other_;
  std::vector<Step> steps_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Step = ScriptedServer::Step;

// By default the 401 carries REALM "example.org" and NONCE "n1"; passing nullopt leaves either
// attribute out.
Step unauthorized(std::optional<std::string> realm = REALM, std::optional<std::string> nonce = "n1") {
  return [=](ScriptedServer& s, const Message& req, const Addr& from) {
    Message m = Message::with_tid(stun::type::ALLOCATE_ERROR, req.tid);
    m.add_error(401, "Unauthorized");
    if (realm) m.add_text(stun::attr::REALM, *realm);
    if (nonce) m.add_text(stun::attr::NONCE, *nonce);
    s.reply(from, m);
  };
}
// With no code the refusal has no ERROR-CODE at all, which the client reports as "ошибка None"; a
// 438 with a nonce is the stale-nonce answer the client retries once.
Step error(std::optional<int> code, std::string nonce = "") {
  return [=](ScriptedServer& s, const Message& req, const Addr& from) {
    Message m = Message::with_tid(stun::type::ALLOCATE_ERROR, req.tid);
    if (code) m.add_error(*code, "No");
    if (!nonce.empty()) m.add_text(stun::attr::NONCE, nonce);
    s.reply(from, m);
  };
}
// The relayed address defaults to the one the success cases expect; the mapped address is the
// request's source, so the client's mapped() should equal its own socket address.
Step success(std::optional<Addr> relayed = Addr::parse("192.0.2.7:50000"), bool mapped = true,
             std::optional<uint32_t> lifetime = std::nullopt) {
  return [=](ScriptedServer& s, const Message& req, const Addr& from) {
    Message m = Message::with_tid(stun::type::ALLOCATE_SUCCESS, req.tid);
    if (relayed) m.add_xor_addr(stun::attr::XOR_RELAYED_ADDRESS, *relayed);
    if (lifetime) m.add_u32(stun::attr::LIFETIME, *lifetime);
    if (mapped) m.add_xor_addr(stun::attr::XOR_MAPPED_ADDRESS, from);
    s.reply(from, m, true);
  };
}
// Decoys first (wrong port, wrong transaction ID, not STUN), then the real step.
Step after_decoys(Step real) {
  return [=](ScriptedServer& s, const Message& req, const Addr& from) {
    Message wrong_tid = Message::create(stun::type::ALLOCATE_ERROR);
    wrong_tid.add_error(400, "x");
    s.send_raw(from, wrong_tid.encode());
    Message other_port = Message::with_tid(stun::type::ALLOCATE_ERROR, req.tid);
    other_port.add_error(400, "x");
    s.reply_from_other_port(from, other_port);
    s.send_raw(from, bytes_of("\x16\xfe\xfd not stun at all"));
    real(s, req, from);
  };
}

// The client sends from its own bound socket, so the server sees and answers that address.
Result<TurnClient> allocate_with(ScriptedServer& server, const Socket& client) {
  return TurnClient::allocate(client.fd, server.addr(), USER, PASSWORD);
}

// Attribute types in wire order, so tests can check the order as well as which attributes are
// present.
std::vector<uint16_t> attr_types(const Message& m) {
  std::vector<uint16_t> t;
  for (auto& a : m.attrs) t.push_back(a.type);
  return t;
}

}  // namespace

TEST(TurnAllocate, AnswersOfTheServer) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string error;  // empty: allocated
  } cases[] = {
      {"allocated", {unauthorized(), success()}, ""},
      {"stale nonce once", {unauthorized(), error(438, "n2"), success()}, ""},
      {"no realm or nonce", {unauthorized(std::nullopt, std::nullopt), success()}, ""},
      {"decoys ignored", {after_decoys(unauthorized()), after_decoys(success())}, ""},
      {"allocates without authentication", {success()}, "TURN: ожидался ответ 401, пришло 0x0103"},
      {"first refusal not 401", {error(400)}, "TURN: ожидался ответ 401, пришло 0x0113"},
      {"wrong password", {unauthorized(), unauthorized()}, "TURN Allocate: ошибка Some(401)"},
      {"stale nonce twice",
       {unauthorized(), error(438, "n2"), error(438, "n3")},
       "TURN Allocate: nonce устаревает повторно"},
      {"other refusal", {unauthorized(), error(486)}, "TURN Allocate: ошибка Some(486)"},
      {"refusal without code", {unauthorized(), error(std::nullopt)}, "TURN Allocate: ошибка None"},
      {"no relayed address", {unauthorized(), success(std::nullopt)}, "нет XOR-RELAYED-ADDRESS"},
      {"IPv6 relayed address",
       {unauthorized(), success(Addr::parse("[2001:db8::1]:5"))},
       "нет XOR-RELAYED-ADDRESS"},
      {"no mapped address",
       {unauthorized(), success(Addr::parse("192.0.2.7:5"), false)},
       "нет XOR-MAPPED-ADDRESS"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client;
    ScriptedServer server(c.script);
    auto r = allocate_with(server, client);
    auto got = server.received();
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Each step answers one request, so as many recorded requests as steps means the client
      // neither retried an answered request nor stopped early.
      EXPECT_EQ(got.size(), c.script.size());  // no request was repeated
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->relayed(), Addr::parse("192.0.2.7:50000"));
    EXPECT_EQ(r->mapped(), client.addr);
    EXPECT_EQ(r->server(), server.addr());
    ASSERT_EQ(got.size(), c.script.size());

    // The first Allocate: REQUESTED-TRANSPORT UDP and FINGERPRINT only.
    EXPECT_EQ(got[0].bytes.size(), 36u);
    // 36 bytes is the 20-byte header plus two 8-byte attributes: REQUESTED-TRANSPORT (4-byte
    // header, 4-byte value) and FINGERPRINT.
    auto first = Message::decode(got[0].bytes);
    EXPECT_EQ(attr_types(*first),
              (std::vector<uint16_t>{stun::attr::REQUESTED_TRANSPORT, stun::attr::FINGERPRINT}));
    // 17, the IP protocol number of UDP, followed by three reserved zero bytes.
    EXPECT_EQ(first->find(stun::attr::REQUESTED_TRANSPORT)->value, (Bytes{17, 0, 0, 0}));

    // Every authenticated Allocate: the attributes in order, a new transaction ID, the nonce last given.
    auto unauth = Message::decode(got[0].bytes);
    // The key is built from the realm the client ended up with, so the no-realm case checks
    // against a key made from an empty realm.
    std::string realm(r->realm());
    auto key = stun::long_term_key(USER, realm, PASSWORD);
    for (size_t i = 1; i < got.size(); ++i) {
      auto m = Message::decode(got[i].bytes);
      EXPECT_EQ(attr_types(*m),
                (std::vector<uint16_t>{stun::attr::REQUESTED_TRANSPORT, stun::attr::LIFETIME,
                                       stun::attr::USERNAME, stun::attr::REALM, stun::attr::NONCE,
                                       stun::attr::MESSAGE_INTEGRITY, stun::attr::FINGERPRINT}));
      EXPECT_EQ(m->u32(stun::attr::LIFETIME), 600u);
      EXPECT_EQ(m->text(stun::attr::USERNAME), USER);
      EXPECT_TRUE(stun::check_integrity(got[i].bytes, key));
      EXPECT_TRUE(stun::check_fingerprint(got[i].bytes));
      // A retry after 401 or 438 must use a fresh transaction ID, different from the previous
      // request and from the unauthenticated first one.
      EXPECT_NE(m->tid, Message::decode(got[i - 1].bytes)->tid);
      EXPECT_NE(m->tid, unauth->tid);
    }
    auto last = Message::decode(got.back().bytes);
    // After a stale-nonce retry the client keeps the newest nonce, which the last request carried.
    EXPECT_EQ(last->text(stun::attr::NONCE), r->nonce());
  }
}

// With no REALM in the 401 the client signs with the MD5 of user, empty realm and password joined
// by colons: "alice" + ":" + "" + ":" + "pa:ss" gives "alice::pa:ss".
TEST(TurnAllocate, MissingRealmMakesKeyOfUserAndPassword) {
  Socket client;
  ScriptedServer server({unauthorized(std::nullopt, std::nullopt), success()});
  ASSERT_TRUE(allocate_with(server, client));
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  uint8_t key[16];
  unsigned len = 0;
  std::string text = "alice::pa:ss";
  EVP_Digest(text.data(), text.size(), key, &len, EVP_md5(), nullptr);
  EXPECT_TRUE(stun::check_integrity(got[1].bytes, key));
  EXPECT_EQ(Message::decode(got[1].bytes)->text(stun::attr::REALM), "");
}

// An empty script leaves every request unanswered.
TEST(TurnAllocate, SilentServerCostsThreeSendsOneSecondApart) {
  Socket client;
  ScriptedServer server({});
  auto r = allocate_with(server, client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TURN: сервер " + server.addr().to_string() + " не отвечает");
  EXPECT_EQ(r.error().find("TURN: сервер 127.0.0.1:"), 0u);
  auto got = server.received();
  // The client gives up after three sends of one request.
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, got[0].bytes);  // the same request, same transaction ID
    // Kernel arrival times are compared, with 100 ms below the one-second spacing as tolerance.
    EXPECT_GE(got[i].at - got[i - 1].at, 900ms);
  }
}

TEST(TurnAllocate, SocketErrorsAreReported) {
  Socket client;
  auto no_socket = TurnClient::allocate(-1, *Addr::parse("127.0.0.1:9"), USER, PASSWORD);
  EXPECT_EQ(no_socket.error(), tav_engine::common::sys_text(EBADF));  // the read time-out cannot be set
  // Sending from an IPv4 socket to an IPv6 address fails in sendto, and the error text begins with
  // "TURN send: ".
  auto unsendable = TurnClient::allocate(client.fd, *Addr::parse("[::1]:9"), USER, PASSWORD);
  EXPECT_EQ(unsendable.error().rfind("TURN send: ", 0), 0u) << unsendable.error();
  EXPECT_EQ(xor_addr(*Addr::parse("[::1]:5")).error(), "TURN-клиент прототипа поддерживает только IPv4");
}

// A client allocated on a scripted server, for the state machine that follows.
class Allocated : public ::testing::Test {
 protected:
  // The server lives only inside SetUp; the tests after it need only the client and fixed
  // instants. lifetime is read here, after any subclass constructor has set it.
  void SetUp() override {
    ScriptedServer server({unauthorized(), success(Addr::parse("192.0.2.7:50000"), true, lifetime)});
    // Taken before allocation starts, so the real allocation time is at or after t0 and every
    // schedule is measured from no earlier than t0.
    auto before = std::chrono::steady_clock::now();
    auto r = allocate_with(server, client_sock);
    ASSERT_TRUE(r) << r.error();
    client.emplace(std::move(*r));
    t0 = before;
    key = stun::long_term_key(USER, REALM, PASSWORD);
  }
  // Every message from the client carries a FINGERPRINT; integrity must be present exactly when
  // keyed is true, so an indication that carries MESSAGE-INTEGRITY also fails.
  Message decode_checked(const Bytes& b, uint16_t typ, bool keyed) {
    EXPECT_TRUE(stun::check_fingerprint(b));
    EXPECT_EQ(stun::check_integrity(b, key), keyed);
    auto m = Message::decode(b);
    EXPECT_TRUE(m);
    EXPECT_EQ(m->typ, typ);
    return *m;
  }
  // An unsigned indication; leaving out the peer or the data builds the malformed cases the client
  // must ignore.
  Bytes data_indication(std::optional<Addr> peer, std::optional<std::string_view> data) {
    Message m = Message::create(stun::type::DATA_INDICATION);
    if (peer) m.add_xor_addr(stun::attr::XOR_PEER_ADDRESS, *peer);
    if (data) m.add_text(stun::attr::DATA, *data);
    return m.encode();
  }

  // nullopt: the success answer carries no LIFETIME, and the client schedules as if 600 s were
  // granted, refreshing after 300 s.
  std::optional<uint32_t> lifetime;
  Socket client_sock;
  std::optional<TurnClient> client;
  Instant t0;
  std::array<uint8_t, 16> key;
};

TEST_F(Allocated, RefreshEveryFiveMinutes) {
  // Allocation happened within [t0, t0 + a few ms]: nothing before 300 s have passed.
  EXPECT_FALSE(client->poll(t0 + 299s));
  auto at = client->refresh_at();
  auto refresh = client->poll(at);
  ASSERT_TRUE(refresh);
  auto m = decode_checked(*refresh, stun::type::REFRESH_REQUEST, true);
  EXPECT_EQ(attr_types(m), (std::vector<uint16_t>{stun::attr::USERNAME, stun::attr::REALM, stun::attr::NONCE,
                                                  stun::attr::LIFETIME, stun::attr::MESSAGE_INTEGRITY,
                                                  stun::attr::FINGERPRINT}));
  EXPECT_EQ(m.u32(stun::attr::LIFETIME), 600u);
  // After a refresh goes out, the next is due 300 s after it, not 300 s after allocation.
  EXPECT_FALSE(client->poll(at + 299s));
  EXPECT_TRUE(client->poll(at + 300s));

  // Deallocation is a Refresh with LIFETIME 0, signed, and carrying the nonce from the first 401.
  auto bye = decode_checked(client->deallocate(), stun::type::REFRESH_REQUEST, true);
  EXPECT_EQ(bye.u32(stun::attr::LIFETIME), 0u);
  EXPECT_EQ(bye.text(stun::attr::NONCE), "n1");
}

class ShortLifetime : public Allocated {
 protected:
  // Set in the constructor, which runs before SetUp, so the success answer grants 60 s.
  ShortLifetime() { lifetime = 60; }
};

TEST_F(ShortLifetime, RefreshesBeforeTheGrantedLifetimeRunsOut) {
  auto at = client->refresh_at();
  // Half of the 60 s granted: no earlier than t0 + 30 s and no later than 30 s after allocation
  // finished.
  EXPECT_LE(at, std::chrono::steady_clock::now() + 30s);
  EXPECT_GE(at, t0 + 30s);
  auto refresh = client->poll(at);
  ASSERT_TRUE(refresh);
  auto req = Message::decode(*refresh);
  // The server grants even less on refresh: the next one comes at half of that.
  Message answer = Message::with_tid(stun::type::REFRESH_SUCCESS, req->tid);
  answer.add_u32(stun::attr::LIFETIME, 20);
  Message stranger = Message::create(stun::type::REFRESH_SUCCESS);
  stranger.add_u32(stun::attr::LIFETIME, 2);
  // A Refresh success with another transaction ID is not taken as the answer: the schedule stays
  // at at + 30 s.
  EXPECT_FALSE(client->handle(stranger.encode()));
  EXPECT_EQ(client->refresh_at(), at + 30s);
  // The matching, signed answer grants 20 s, so the next refresh moves to half of that, at + 10 s.
  EXPECT_FALSE(client->handle(answer.encode(key)));
  EXPECT_EQ(client->refresh_at(), at + 10s);
  EXPECT_FALSE(client->poll(at + 9s));
  EXPECT_TRUE(client->poll(at + 10s));
}

// Permissions are kept per IP address, ignoring the port, and are renewed 240 s after they were
// created; a renewal at 240 s keeps the address fresh at 300 s.
TEST_F(Allocated, PermissionsPerAddressAndSendIndications) {
  Addr peer = *Addr::parse("198.51.100.4:4000");
  Addr same_ip = *Addr::parse("198.51.100.4:4001");
  Addr other = *Addr::parse("198.51.100.5:4000");
  struct Case {
    const char* name;
    Addr to;
    std::chrono::seconds after;
    bool permission;
  } cases[] = {
      {"first payload", peer, 0s, true},
      {"same peer soon", peer, 10s, false},
      {"same IP, other port", same_ip, 20s, false},
      {"other IP", other, 20s, true},
      {"just before renewal", peer, 239s, false},
      {"renewed after 240 s", peer, 240s, true},
      {"fresh again", same_ip, 300s, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = std::string("payload ") + c.name;
    auto out = client->wrap(c.to, bytes_of(payload), t0 + c.after);
    // A CreatePermission request comes first whenever one is due, then the Send indication.
    ASSERT_EQ(out.size(), c.permission ? 2u : 1u);
    if (c.permission) {
      auto perm = decode_checked(out[0], stun::type::CREATE_PERMISSION_REQUEST, true);
      EXPECT_EQ(attr_types(perm),
                (std::vector<uint16_t>{stun::attr::USERNAME, stun::attr::REALM, stun::attr::NONCE,
                                       stun::attr::XOR_PEER_ADDRESS, stun::attr::MESSAGE_INTEGRITY,
                                       stun::attr::FINGERPRINT}));
      EXPECT_EQ(perm.xor_addr(stun::attr::XOR_PEER_ADDRESS), c.to);
    }
    const Bytes& send = out.back();
    // 44 bytes are the 20-byte header, XOR-PEER-ADDRESS (4 + 8 for IPv4), the DATA header (4) and
    // FINGERPRINT (8); the payload is padded to a multiple of 4, so 21 payload bytes give 44 + 24
    // = 68.
    EXPECT_EQ(send.size(), 44 + (payload.size() + 3) / 4 * 4);
    auto m = decode_checked(send, stun::type::SEND_INDICATION, false);
    EXPECT_EQ(attr_types(m), (std::vector<uint16_t>{stun::attr::XOR_PEER_ADDRESS, stun::attr::DATA,
                                                    stun::attr::FINGERPRINT}));
    EXPECT_EQ(m.xor_addr(stun::attr::XOR_PEER_ADDRESS), c.to);
    EXPECT_EQ(m.text(stun::attr::DATA), payload);
  }
  // An IPv6 peer yields no datagrams at all, not even a permission.
  EXPECT_TRUE(client->wrap(*Addr::parse("[2001:db8::2]:4000"), bytes_of("x"), t0).empty());
  // A 70000-byte payload yields no datagrams either.
  EXPECT_TRUE(client->wrap(peer, Bytes(70000, 0), t0 + 600s).empty());
  EXPECT_EQ(client->wrap(peer, bytes_of("x"), t0 + 600s).size(), 2u);  // neither touched the permission
}

TEST_F(Allocated, HandlesWhatTheServerSends) {
  Addr peer = *Addr::parse("198.51.100.4:4000");
  // A Data indication yields its peer and payload; the other messages from the server yield
  // nothing.
  auto got = client->handle(data_indication(peer, "hello"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, peer);
  EXPECT_EQ(got->payload, Bytes(bytes_of("hello").begin(), bytes_of("hello").end()));
  // An empty DATA attribute still yields a datagram, with an empty payload.
  EXPECT_EQ(client->handle(data_indication(peer, ""))->payload, Bytes{});

  struct Case {
    const char* name;
    Bytes bytes;
  } ignored[] = {
      {"no DATA", data_indication(peer, std::nullopt)},
      {"no peer", data_indication(std::nullopt, "x")},
      {"IPv6 peer", data_indication(Addr::parse("[2001:db8::2]:4000"), "x")},
      {"not STUN", Bytes{0x80, 0x60, 0, 1, 2, 3}},
      {"permission answer", Message::create(stun::type::CREATE_PERMISSION_SUCCESS).encode()},
      {"other error", Message::create(stun::type::REFRESH_ERROR).add_error(437, "Mismatch").encode()},
  };
  // None of these yields a datagram, and none may disturb the refresh or permission schedule
  // checked below.
  for (auto& c : ignored) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(client->handle(c.bytes));
  }
  // Nothing above changed the schedule.
  EXPECT_FALSE(client->poll(t0 + 299s));
  // The first wrap still creates a permission, so no ignored message created one.
  EXPECT_EQ(client->wrap(peer, bytes_of("a"), t0).size(), 2u);
  EXPECT_EQ(client->wrap(peer, bytes_of("b"), t0 + 1s).size(), 1u);
}

TEST_F(Allocated, StaleNonceRenewsRefreshAndPermissions) {
  Addr peer = *Addr::parse("198.51.100.4:4000");
  ASSERT_EQ(client->wrap(peer, bytes_of("a"), t0).size(), 2u);
  Message stale = Message::create(stun::type::CREATE_PERMISSION_ERROR);
  stale.add_error(438, "Stale Nonce").add_text(stun::attr::NONCE, "n2");
  // A 438 with a new nonce, even on a permission answer, replaces the nonce and needs no datagram
  // from the caller.
  EXPECT_FALSE(client->handle(stale.encode()));
  EXPECT_EQ(client->nonce(), "n2");

  // The stale nonce makes a refresh due at once, signed with "n2", and only once: the poll a
  // second later sends nothing.
  auto refresh = client->poll(t0 + 1s);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(decode_checked(*refresh, stun::type::REFRESH_REQUEST, true).text(stun::attr::NONCE), "n2");
  EXPECT_FALSE(client->poll(t0 + 2s));
  // Permissions made under the old nonce are forgotten, so the peer gets a new CreatePermission
  // carrying "n2".
  auto out = client->wrap(peer, bytes_of("b"), t0 + 1s);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(decode_checked(out[0], stun::type::CREATE_PERMISSION_REQUEST, true).text(stun::attr::NONCE),
            "n2");
}
