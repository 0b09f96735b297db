// tav-signal end to end on loopback: real clients register, connect, pair and relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/plain_ws.h"
#include "support/signal_server.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/files.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"

using namespace tav_engine;
using namespace tav_engine::signal;
using namespace std::chrono_literals;
using common::Json;
using tav_test::SignalServer;
namespace fs = std::filesystem;

namespace {

// Kills the server as a crash would, and waits (generously) until it is gone.
bool killed(SignalServer& server) {
  ::kill(server.pid(), SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !server.running();
}

// One signalling connection with the messages it received.
struct Peer {
  std::optional<SignalClient> client;
  Receiver<Sig> rx;

  static Peer open(const std::string& url, ClientOptions opt = {}) {
    auto [tx, rx] = make_chan<Sig>();
    Peer p{std::nullopt, std::move(rx)};
    auto c = SignalClient::connect(
        url, [tx = std::move(tx)](Sig s) { tx.send(std::move(s)); }, opt);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) p.client.emplace(std::move(*c));
    return p;
  }
  Sig next(std::chrono::seconds bound = 10s) {
    auto s = rx.recv_for(bound);
    EXPECT_TRUE(s) << "no message from the server";
    return s ? std::move(*s) : Sig{Sig::Closed{}};
  }
  template <class T>
  T expect(std::chrono::seconds bound = 10s) {
    Sig s = next(bound);
    auto* v = std::get_if<T>(&s.v);
    EXPECT_TRUE(v) << "got " << wire_text(sig_json(s));
    return v ? std::move(*v) : T{};
  }
  std::string nonce() { return expect<Sig::Challenge>().nonce; }
  void send(const Json& m) { client->send(m); }
};

void register_host(Peer& p, const std::string& id, const identity::SigningKey& key) {
  auto nonce = p.nonce();
  p.send(
      register_msg(id, key.public_key().b64(), identity::sig_b64(key, identity::register_text(nonce, id))));
}

Peer online_host(const std::string& url, const std::string& id, const identity::SigningKey& key,
                 bool knocks = false) {
  Peer p = Peer::open(url);
  auto nonce = p.nonce();
  p.send(register_msg(id, key.public_key().b64(), identity::sig_b64(key, identity::register_text(nonce, id)),
                      knocks));
  EXPECT_EQ(p.expect<Sig::Registered>().id, id);
  return p;
}

// A pass text as the project issues them, signed by `master`.
std::string make_pass(const identity::SigningKey& master, const identity::PublicKey& op, uint64_t exp) {
  Json body = {{"v", 1}, {"name", "Анна"}, {"key", op.b64()}, {"exp", exp}, {"serial", "7"}};
  std::string b = common::b64_encode(as_bytes(common::json_dump(body)));
  return b + "." + identity::sig_b64(master, as_bytes(b));
}

uint64_t unix_now() {
  return uint64_t(std::time(nullptr));
}

uint16_t port_of(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A raw TCP connection to the server on loopback, with a generous read time-out.
int raw_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it ends the connection; nullopt when it does not end it.
std::optional<std::string> read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return got;
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
    got.append(buf, size_t(n));
  }
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

TEST(TavSignal, PairsAndRelaysUnchanged) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  Peer host = online_host(server->ws_url(), "123456789", key);
  Peer op = Peer::open(server->ws_url());
  op.nonce();
  op.send(connect_msg("123456789"));
  auto os = op.expect<Sig::Session>();
  auto hs = host.expect<Sig::Session>();
  EXPECT_EQ(os.sid, hs.sid);
  EXPECT_FALSE(os.sid.empty());
  EXPECT_EQ(os.peer_id, "123456789");
  EXPECT_NE(hs.role, os.role);
  // A coturn time-limited credential for the configured relay.
  ASSERT_EQ(os.ice.size(), 1u);
  EXPECT_EQ(os.ice[0].urls, std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"});
  ASSERT_TRUE(os.ice[0].username && os.ice[0].credential);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*os.ice[0].username, m, std::regex("([0-9]+):(.+)")));
  EXPECT_GT(std::stoull(m[1]), unix_now());
  EXPECT_EQ(hs.ice[0].username, os.ice[0].username);

  // Offer, answer and byes cross unchanged, in both directions.
  Json offer = {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\na=x:«ü»\r\n"}};
  op.send(signal_msg(os.sid, offer));
  auto got = host.expect<Sig::Signal>();
  EXPECT_EQ(got.sid, os.sid);
  EXPECT_EQ(got.data, offer);
  Json answer = {{"type", "answer"}, {"sdp", "v=0\r\n"}, {"extra", {1, 2.5, nullptr}}};
  host.send(signal_msg(hs.sid, answer));
  EXPECT_EQ(op.expect<Sig::Signal>().data, answer);
  host.send(signal_msg("other-session", answer));  // not theirs: not relayed
  host.send(bye_msg(hs.sid, false));
  auto bye = op.expect<Sig::Bye>();
  EXPECT_FALSE(bye.final);
  EXPECT_EQ(bye.sid, hs.sid);

  // The goodbye ended the pairing: the host waits for nobody until its next attempt registers. An
  // operator who comes back meanwhile waits for that registration and is paired then.
  Peer again = Peer::open(server->ws_url());
  again.nonce();
  again.send(connect_msg("123456789"));
  Peer back = online_host(server->ws_url(), "123456789", key);
  EXPECT_FALSE(again.expect<Sig::Session>().sid.empty());
}

TEST(TavSignal, AVanishedSideEndsThePairing) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  for (bool operator_vanishes : {true, false}) {
    SCOPED_TRACE(operator_vanishes ? "operator vanishes" : "host vanishes");
    // A host of its own per case: the pairings that were never answered stay within its limit.
    const std::string id = operator_vanishes ? "123123123" : "123123124";
    Peer host = online_host(server->ws_url(), id, key);
    Peer op = Peer::open(server->ws_url());
    op.nonce();
    op.send(connect_msg(id));
    const std::string sid = op.expect<Sig::Session>().sid;
    host.expect<Sig::Session>();
    // Its connection closes without a goodbye: the other side is told the session is lost.
    Peer& gone = operator_vanishes ? op : host;
    Peer& left = operator_vanishes ? host : op;
    gone.client.reset();
    auto bye = left.expect<Sig::Bye>();
    EXPECT_EQ(bye.sid, sid);
    EXPECT_FALSE(bye.final);
    // Nobody is kept waiting on a pairing that no longer exists: the host is not busy but off
    // the list until its next attempt registers, which an operator asking meanwhile waits for.
    Peer next = Peer::open(server->ws_url());
    next.nonce();
    next.send(connect_msg(id));
    if (operator_vanishes) {
      Peer back = online_host(server->ws_url(), id, key);
      EXPECT_FALSE(next.expect<Sig::Session>().sid.empty());
    } else {
      // A host that does not come back within that wait: the operator is told it is not online.
      EXPECT_EQ(next.expect<Sig::Error>(30s).msg, "компьютер " + id + " не в сети");
    }
  }
}

TEST(TavSignal, Refusals) {
  auto master = identity::new_key();
  auto server = SignalServer::start({.args = {"--master-key", master.public_key().b64()}});
  ASSERT_TRUE(server);
  auto owner = identity::new_key(), other = identity::new_key();
  Peer host = online_host(server->ws_url(), "111111111", owner);
  auto op_key = identity::new_key();
  std::string pass = make_pass(master, op_key.public_key(), unix_now() + 3600);

  struct Case {
    const char* what;
    std::function<Json(const std::string& nonce)> msg;
    std::string error;
  } cases[] = {
      {"forged register signature",
       [&](const std::string& n) {
         return register_msg("222222222", owner.public_key().b64(),
                             identity::sig_b64(other, identity::register_text(n, "222222222")));
       },
       "подпись регистрации не сходится"},
      {"signature over another nonce",
       [&](const std::string&) {
         return register_msg("222222222", owner.public_key().b64(),
                             identity::sig_b64(owner, identity::register_text("old", "222222222")));
       },
       "подпись регистрации не сходится"},
      {"bad host ID",
       [&](const std::string& n) {
         return register_msg("1 2", owner.public_key().b64(),
                             identity::sig_b64(owner, identity::register_text(n, "1 2")));
       },
       "неверный ID компьютера"},
      {"unknown host", [&](const std::string&) { return connect_msg("999999999"); },
       "компьютер 999999999 не в сети"},
      {"connect signed with a key other than the pass's",
       [&](const std::string& n) {
         return connect_msg("111111111", pass,
                            identity::sig_b64(other, identity::connect_text(n, "111111111")));
       },
       "подпись подключения не сходится"},
      {"unreadable",
       [&](const std::string&) {
         return Json{{"t", "hello"}};
       },
       "непонятное сообщение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p = Peer::open(server->ws_url());
    p.send(c.msg(p.nonce()));
    EXPECT_EQ(p.expect<Sig::Error>().msg, c.error);
  }

  // The owner's host is still there and reachable; a second operator then finds it busy.
  Peer op = Peer::open(server->ws_url());
  auto n = op.nonce();
  op.send(connect_msg("111111111", pass, identity::sig_b64(op_key, identity::connect_text(n, "111111111"))));
  op.expect<Sig::Session>();
  EXPECT_EQ(host.expect<Sig::Session>().peer_id, "Анна");  // the checked pass names the operator
  Peer late = Peer::open(server->ws_url());
  late.nonce();
  late.send(connect_msg("111111111"));
  EXPECT_EQ(late.expect<Sig::Error>().msg,
            "компьютер 111111111 занят: к нему уже подключается другой оператор");
}

TEST(TavSignal, RequiredPass) {
  auto master = identity::new_key(), stranger = identity::new_key();
  auto server = SignalServer::start({.args = {"--require-pass", "--master-key", master.public_key().b64()}});
  ASSERT_TRUE(server);
  auto host_key = identity::new_key();
  auto op_key = identity::new_key();
  struct Case {
    const char* what;
    std::string pass;   // empty: the open key
    std::string error;  // empty: paired
  } cases[] = {
      {"open key", "", "нужен пропуск оператора"},
      {"pass of a stranger", make_pass(stranger, op_key.public_key(), unix_now() + 3600),
       "пропуск подписан не главным ключом проекта"},
      {"expired pass", make_pass(master, op_key.public_key(), unix_now() - 1), "срок пропуска «Анна» истёк"},
      {"valid pass", make_pass(master, op_key.public_key(), unix_now() + 3600), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer host = online_host(server->ws_url(), "333333333", host_key);
    Peer op = Peer::open(server->ws_url());
    auto n = op.nonce();
    op.send(
        connect_msg("333333333", c.pass, identity::sig_b64(op_key, identity::connect_text(n, "333333333"))));
    if (c.error.empty()) {
      op.expect<Sig::Session>();
    } else {
      EXPECT_EQ(op.expect<Sig::Error>().msg, c.error);
    }
  }
}

TEST(TavSignal, BadFramesCloseOnlyThatClient) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  Peer host = online_host(server->ws_url(), "444444444", key);
  uint16_t port = uint16_t(std::stoi(server->ws_url().substr(server->ws_url().rfind(':') + 1)));

  // Raw connections that break the protocol in different ways.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string unmasked = "\x81\x02hi";
  std::string huge_len =
      std::string("\x82\xff") + std::string("\x00\x00\x00\x00\x7f\x00\x00\x00", 8) + "abcd";
  std::string bad_opcode =
      "\x83\x80"
      "abcd";
  const std::string raws[] = {
      "garbage\r\n\r\n",    "GET /other HTTP/1.1\r\nHost: x\r\n\r\n",
      upgrade + unmasked,   upgrade + huge_len,
      upgrade + bad_opcode, upgrade + ws::encode_frame(ws::Op::Binary, "\x01\x02", true),
  };
  for (const auto& raw : raws) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size()));
    // The server ends this connection: reading reaches the end.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "connection not closed after " << fmt::format("{:?}", raw.substr(0, 40));
    close(fd);
  }
  // Unreadable JSON gets an error, and the connection goes on.
  Peer noisy = Peer::open(server->ws_url());
  noisy.nonce();
  noisy.send("not an object");
  EXPECT_EQ(noisy.expect<Sig::Error>().msg, "непонятное сообщение");

  // Everyone else is unaffected.
  Peer op = Peer::open(server->ws_url());
  op.nonce();
  op.send(connect_msg("444444444"));
  auto s = op.expect<Sig::Session>();
  EXPECT_EQ(host.expect<Sig::Session>().sid, s.sid);
  EXPECT_TRUE(server->running());
}

TEST(TavSignal, SecureSocketsAndReRegistration) {
  auto server = SignalServer::start({.plain = false, .tls = true});
  ASSERT_TRUE(server) << "tav-signal over TLS did not start";
  ClientOptions opt;
  opt.extra_ca_file = server->ca_file();
  auto key = identity::new_key();
  Peer first = Peer::open(server->wss_url(), opt);
  register_host(first, "555555555", key);
  first.expect<Sig::Registered>();
  // The same host comes back on a new connection (a new attempt): the new one is reachable.
  Peer again = Peer::open(server->wss_url(), opt);
  register_host(again, "555555555", key);
  again.expect<Sig::Registered>();
  first.expect<Sig::Error>();
  EXPECT_TRUE(std::holds_alternative<Sig::Closed>(first.next().v));
  Peer op = Peer::open(server->wss_url(), opt);
  op.nonce();
  op.send(connect_msg("555555555"));
  EXPECT_EQ(op.expect<Sig::Session>().sid, again.expect<Sig::Session>().sid);
}

// Whether process `pid` runs in the C library's secure-execution mode (raised privileges).
std::optional<bool> secure_execution(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/auxv", pid), std::ios::binary);
  unsigned long entry[2];
  while (in.read(reinterpret_cast<char*>(entry), sizeof entry))
    if (entry[0] == AT_SECURE) return entry[1] != 0;
  return std::nullopt;
}

// The server starts, answers `--help` and serves in every mode it is run in: as built, with huge
// pages declined by the administrator, and with a file capability (to serve a low port) run by an
// ordinary user, where the C library takes no setting from the environment. It keeps its name,
// and says when its memory stays in small pages.
TEST(TavSignal, StartsInEveryMode) {
  struct Mode {
    std::string name;
    std::map<std::string, std::string> env;
    bool capability;   // a copy of the program with cap_net_bind_service, run by "nobody"
    bool small_pages;  // the log says the memory stays in small pages
  };
  const std::vector<Mode> modes = {
      {"as built", {}, false, false},
      {"huge pages declined", {{"GLIBC_TUNABLES", "glibc.malloc.hugetlb=0"}}, false, false},
      {"a file capability, run by an ordinary user", {}, true, true},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    // No TURN secret file: the ordinary user could not read it in the test's folder.
    SignalServer::Options o{.turn_secret = "", .env = m.env};
    tav_test::TempDir own;  // the copy of the program and its state
    if (m.capability) {
      const passwd* user = ::getpwnam("nobody");
      if (::geteuid() != 0 || !user)
        GTEST_SKIP() << "a file capability is set and dropped to \"nobody\" by root only";
      fs::permissions(own.path(), fs::perms(0755));
      o.program = own.path() / "tav-signal";
      fs::copy_file(SignalServer::binary(), o.program);
      const std::string setcap = "setcap cap_net_bind_service=+ep " + o.program.string();
      if (std::system(setcap.c_str()) != 0) GTEST_SKIP() << "this system cannot run: " << setcap;
      const fs::path state = own.path() / "state";
      fs::create_directory(state);
      ASSERT_EQ(::chown(state.c_str(), user->pw_uid, user->pw_gid), 0);
      o.wrapper = {"setpriv", fmt::format("--reuid={}", user->pw_uid),
                   fmt::format("--regid={}", user->pw_gid), "--clear-groups"};
      o.args = {"--bindings", (state / "bindings").string()};
    }
    auto help = tav_test::Process::start(
        [&] {
          std::vector<std::string> argv = o.wrapper;
          argv.push_back((o.program.empty() ? SignalServer::binary() : o.program).string());
          argv.push_back("--help");
          return argv;
        }(),
        m.env, own.path() / "help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->wait(30s), 0);
    EXPECT_NE(common::read_whole(own.path() / "help").value_or("").find("--listen ADDR:PORT"),
              std::string::npos);

    auto server = SignalServer::start(o);
    ASSERT_TRUE(server);
    if (m.capability && secure_execution(server->pid()) != true)
      GTEST_SKIP() << "this system does not honour file capabilities on " << own.path();
    auto key = identity::new_key();
    Peer host = online_host(server->ws_url(), "312312312", key);
    EXPECT_EQ(common::read_whole(fmt::format("/proc/{}/comm", server->pid())).value_or(""), "tav-signal\n");
    EXPECT_EQ(server->log().find("память сервера в обычных страницах") != std::string::npos, m.small_pages)
        << server->log();
  }
}

TEST(TavSignal, BindingsOutliveARestart) {
  tav_test::TempDir dir;
  const std::string file = (dir.path() / "bindings").string();
  auto owner = identity::new_key(), other = identity::new_key();
  {
    auto server = SignalServer::start({.args = {"--bindings", file}});
    ASSERT_TRUE(server);
    online_host(server->ws_url(), "666666666", owner);
  }
  // A second key asking for the bound ID is given a free ID of its own, the same one every time,
  // also after a restart; the owner keeps its ID.
  std::string second_id;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto server = SignalServer::start({.args = {"--bindings", file}});
    ASSERT_TRUE(server);
    Peer other_host = Peer::open(server->ws_url());
    register_host(other_host, "666666666", other);
    const std::string got = other_host.expect<Sig::Registered>().id;
    EXPECT_TRUE(std::regex_match(got, std::regex("[1-9][0-9]{8}"))) << got;
    EXPECT_NE(got, "666666666");
    if (run == 0) second_id = got;
    EXPECT_EQ(got, second_id);
    Peer owner_host = online_host(server->ws_url(), "666666666", owner);
    // Each is reached under the ID it was told.
    for (auto [id, host] :
         {std::pair{second_id, &other_host}, std::pair{std::string("666666666"), &owner_host}}) {
      Peer op = Peer::open(server->ws_url());
      op.nonce();
      op.send(connect_msg(id));
      EXPECT_EQ(op.expect<Sig::Session>().sid, host->expect<Sig::Session>().sid) << id;
    }
  }
}

// Every ID the server said "registered" for outlives a kill -9 that follows at once: also while
// the server writes its whole file in the background, as it does at once with a file of the older
// form, and also when the next server starts while that write, orphaned, still runs.
TEST(TavSignal, AcknowledgedBindingsOutliveAKill) {
  tav_test::TempDir dir;
  const fs::path file = dir.path() / "bindings";
  const std::string old_key = identity::new_key().public_key().b64();
  {
    std::ofstream out(file);
    for (int i = 0; i < 50'000; ++i) out << 200'000'000 + i << ' ' << old_key << '\n';
  }
  const std::vector<std::string> args = {"--bindings", file.string(), "--new-ids-per-address", "1000000"};
  std::vector<std::pair<std::string, identity::SigningKey>> hosts;
  {
    auto server = SignalServer::start({.args = args});
    ASSERT_TRUE(server);
    for (int i = 0; i < 300; ++i) {
      hosts.emplace_back(std::to_string(300'000'000 + i), identity::new_key());
      online_host(server->ws_url(), hosts.back().first, hosts.back().second);
    }
    ASSERT_TRUE(killed(*server));
  }
  auto server = SignalServer::start({.args = args});
  ASSERT_TRUE(server) << "the restart did not come up";
  // A stranger asking for any of them is given an ID of its own, never theirs.
  const auto stranger = identity::new_key();
  for (const auto& id : {std::string("200000000"), std::string("200049999")}) {
    Peer p = Peer::open(server->ws_url());
    register_host(p, id, stranger);
    EXPECT_NE(p.expect<Sig::Registered>().id, id);
  }
  for (const auto& [id, key] : hosts) {
    Peer p = Peer::open(server->ws_url());
    register_host(p, id, stranger);
    EXPECT_NE(p.expect<Sig::Registered>().id, id) << "lost in the kill: " << id;
  }
  online_host(server->ws_url(), hosts.back().first, hosts.back().second);
}

// A second server on the same file is refused, also when its path leads there through a symlink.
TEST(TavSignal, OneFileOneServerThroughASymlink) {
  tav_test::TempDir dir;
  fs::create_directories(dir.path() / "state");
  fs::create_symlink(dir.path() / "state" / "bindings", dir.path() / "bindings");
  auto first = SignalServer::start({.args = {"--bindings", (dir.path() / "state" / "bindings").string()}});
  ASSERT_TRUE(first);
  auto second = tav_test::Process::start({SignalServer::binary().string(), "--listen", "127.0.0.1:0",
                                          "--bindings", (dir.path() / "bindings").string()},
                                         {}, dir.path() / "second.log");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(20s), 1);
  const std::string log = *common::read_whole(dir.path() / "second.log");
  EXPECT_NE(log.find("занят другим запуском tav-signal"), std::string::npos) << log;
}

// A client that breaks the protocol learns why: an "error" with the reason in words, then the close
// frame with its code, also when it kept sending after the offending frame.
TEST(TavSignal, CloseCodesReachTheClient) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  const std::string trailing = ws::encode_frame(ws::Op::Text, std::string(200'000, 'x'), true);
  struct Case {
    const char* what;
    std::string frame;
    uint16_t code;
    std::string said;
  } cases[] = {
      {"text that is not UTF-8", ws::encode_frame(ws::Op::Text, "{\"t\":\"\xff\xfe\"}", true), 1007,
       "сообщение не в кодировке UTF-8: соединение закрыто"},
      {"binary frame", ws::encode_frame(ws::Op::Binary, "\x01\x02", true), 1003,
       "двоичные сообщения не принимаются: соединение закрыто"},
      {"unmasked frame", ws::encode_frame(ws::Op::Text, "hi", false), 1002,
       "нарушен протокол WebSocket: соединение закрыто"},
      {"message over a mebibyte", ws::encode_frame(ws::Op::Text, std::string((1 << 20) + 1, 'x'), true), 1009,
       "сообщение длиннее 1 МиБ: соединение закрыто"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = raw_connect(port_of(server->ws_url()));
    ASSERT_GE(fd, 0);
    const std::string out = kUpgrade + c.frame + trailing;
    ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    auto got = read_to_end(fd);
    close(fd);
    ASSERT_TRUE(got) << "connection not ended";
    const std::string close_frame = std::string("\x88\x02") + char(c.code >> 8) + char(c.code & 0xff);
    const size_t said = got->find(c.said), closed = got->find(close_frame);
    EXPECT_NE(said, std::string::npos) << fmt::format("{:?}", got->substr(0, 300));
    EXPECT_NE(closed, std::string::npos) << fmt::format("{:?}", got->substr(0, 300));
    EXPECT_LT(said, closed);
  }
}

// A server that stops tells every client so before it goes: an open WebSocket gets the "error"
// and the close frame, a connection still sending its request an HTTP answer.
TEST(TavSignal, AStoppingServerTellsItsClients) {
  const std::string said = "справочная остановлена: повторите позже";
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto server = SignalServer::start();
    ASSERT_TRUE(server);
    // Accepted in this order: once the second has its challenge, the first is taken too.
    const int asking = raw_connect(port_of(server->ws_url()));
    const int open = raw_connect(port_of(server->ws_url()));
    ASSERT_GE(asking, 0);
    ASSERT_GE(open, 0);
    const std::string start = "GET /ws HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(asking, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    ASSERT_EQ(send(open, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL), ssize_t(kUpgrade.size()));
    std::string got;
    char buf[4096];
    while (got.find("\"challenge\"") == std::string::npos) {
      const ssize_t n = recv(open, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "no challenge";
      got.append(buf, size_t(n));
    }
    ASSERT_EQ(::kill(server->pid(), signal), 0);
    auto last = read_to_end(open);
    ASSERT_TRUE(last) << "connection not ended";
    const size_t told = last->find(said), closed = last->find("\x88\x02\x03\xe9");  // 1001: going away
    EXPECT_NE(told, std::string::npos) << fmt::format("{:?}", *last);
    EXPECT_NE(closed, std::string::npos) << fmt::format("{:?}", *last);
    EXPECT_LT(told, closed);
    auto answer = read_to_end(asking);
    ASSERT_TRUE(answer) << "connection not ended";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 ")) << *answer;
    EXPECT_NE(answer->find(said), std::string::npos) << *answer;
    close(open);
    close(asking);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (server->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(server->running());
  }
}

// Connections that only hold a place are closed after the configured time, with the reason;
// hosts and operators stay.
TEST(TavSignal, ConnectionsThatNeverRegisterAreClosed) {
  auto server = SignalServer::start({.args = {"--unbound-time", "1"}});
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  Peer host = online_host(server->ws_url(), "246824682", key);
  Peer idle = Peer::open(server->ws_url());
  idle.nonce();
  EXPECT_EQ(idle.expect<Sig::Error>().msg,
            "соединение закрыто: за 1 с по нему не зарегистрировался компьютер и не запрошено подключение");
  EXPECT_TRUE(std::holds_alternative<Sig::Closed>(idle.next().v));
  Peer op = Peer::open(server->ws_url());
  op.nonce();
  op.send(connect_msg("246824682"));
  EXPECT_EQ(op.expect<Sig::Session>().sid, host.expect<Sig::Session>().sid);
}

// At the descriptor limit connections beyond it are refused at once, not left hanging and never
// without a word (in an "error" after the upgrade while a few spare descriptors last, then in an
// HTTP answer), and those already there go on working: an operator who comes once the idle ones
// are past their turn takes the place of one of them and reaches its host.
TEST(TavSignal, RefusesPromptlyAtTheDescriptorLimit) {
  auto server = SignalServer::start({.wrapper = {"prlimit", "--nofile=100:100", "--"}});
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  Peer host = online_host(server->ws_url(), "135713571", key);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = raw_connect(port_of(server->ws_url()));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Each connection gets either its challenge or the reason it has no place.
  size_t told = 0, told_over_http = 0;
  for (int fd : fds) {
    ASSERT_EQ(send(fd, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL), ssize_t(kUpgrade.size()));
    std::string got;
    char buf[512];
    while (got.find("\"challenge\"") == std::string::npos && got.find("переполнена") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "neither answered nor told why: " << fmt::format("{:?}", got);
      got.append(buf, size_t(n));
    }
    if (got.find("справочная переполнена: свободных соединений нет, повторите позже") == std::string::npos)
      continue;
    ++told;
    if (got.starts_with("HTTP/1.1 503 ")) ++told_over_http;
  }
  EXPECT_GT(told, told_over_http);
  EXPECT_GT(told_over_http, 0u);
  std::this_thread::sleep_for(1600ms);
  Peer op = Peer::open(server->ws_url());
  op.nonce();
  op.send(connect_msg("135713571"));
  EXPECT_EQ(op.expect<Sig::Session>().sid, host.expect<Sig::Session>().sid);
  for (int fd : fds) close(fd);
}

// A WebSocket client that is not ours: Chromium's, over "ws" and over "wss" (browser_ws.js).
TEST(TavSignal, ChromiumsWebSocketOverWsAndWss) {
  SignalServer::Options o;
  o.tls = true;
  auto server = SignalServer::start(o);
  ASSERT_TRUE(server);
  tav_test::TempDir dir;
  const auto out = dir.path() / "out.txt";
  const std::string source = std::getenv("TAV_SOURCE_DIR") ? std::getenv("TAV_SOURCE_DIR") : "..";
  auto node = tav_test::Process::start({"node", source + "/tests/integration/signal/browser_ws.js",
                                        server->ws_url(), server->wss_url(), server->server_cert().string()},
                                       {}, out);
  ASSERT_TRUE(node);
  const auto status = node->wait(std::chrono::seconds(90));
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, std::optional<int>(0)) << said << "\n" << server->log();
  EXPECT_NE(said.find("ok {\"url\":\"" + server->ws_url()), std::string::npos) << said;
  EXPECT_NE(said.find("ok {\"url\":\"" + server->wss_url()), std::string::npos) << said;
}

// An operator that takes the session and leaves the host waiting is paired twice, then refused
// with a text that says when to come back; pairings the host answers are held against nobody.
TEST(TavSignal, PairingsTheHostNeverAnsweredAreLimited) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  const Json offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
  const Json answer = {{"type", "answer"}, {"sdp", "v=0\r\n"}};
  // One pairing with a freshly registered host; what the operator got first.
  auto pair = [&](const std::string& id, bool host_answers) {
    Peer host = online_host(server->ws_url(), id, key);
    Peer op = Peer::open(server->ws_url());
    op.nonce();
    op.send(connect_msg(id));
    Sig first = op.next();
    if (auto* s = std::get_if<Sig::Session>(&first.v)) {
      host.expect<Sig::Session>();
      op.send(signal_msg(s->sid, offer));
      EXPECT_EQ(host.expect<Sig::Signal>().data, offer);
      if (host_answers) {
        host.send(signal_msg(s->sid, answer));
        EXPECT_EQ(op.expect<Sig::Signal>().data, answer);
      }
      host.send(bye_msg(s->sid, false));
      op.expect<Sig::Bye>();
    }
    return first;
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Sig s = pair("121212121", true);
    EXPECT_TRUE(std::holds_alternative<Sig::Session>(s.v)) << wire_text(sig_json(s));
  }
  // The operator's own offer is no answer.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(std::holds_alternative<Sig::Session>(pair("343434343", false).v));
  Sig refused = pair("343434343", false);
  ASSERT_TRUE(std::holds_alternative<Sig::Error>(refused.v)) << wire_text(sig_json(refused));
  std::smatch m;
  const std::string text = std::get<Sig::Error>(refused.v).msg;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("слишком много попыток подключения к компьютеру 343434343: повторите через ([0-9]+) с")))
      << text;
  EXPECT_GT(std::stoi(m[1]), 30);
  EXPECT_LE(std::stoi(m[1]), 60);
  // Other hosts are not held back by it.
  EXPECT_TRUE(std::holds_alternative<Sig::Session>(pair("565656565", true).v));
}

namespace {

std::string b64(std::span<const uint8_t> bytes) {
  return common::b64_encode(bytes);
}

// An operator that proves `code` for host `id`: its connection and its side of the proof, after
// the "connect" (the caller plays the host's part).
struct Prover {
  Peer conn;
  std::optional<identity::CodeProof> proof;
  static Prover ask(const std::string& url, const std::string& id, const std::string& code) {
    Prover p{Peer::open(url), std::nullopt};
    auto nonce = p.conn.nonce();
    p.proof.emplace(
        std::move(*identity::CodeProof::start(identity::CodeProof::Role::Operator, code, id, nonce)));
    p.conn.send(connect_msg(id, b64(p.proof->share())));
    return p;
  }
};

// The host's part of one try: takes the knock, answers with its share, checks the MAC it is sent
// and reports the verdict. True when the proof was right.
bool host_decides(Peer& host, Prover& op, const std::string& id, const std::string& host_code) {
  auto k = host.expect<Sig::Knock>();
  EXPECT_FALSE(k.tag.empty());
  auto proof = identity::CodeProof::start(identity::CodeProof::Role::Host, host_code, id, k.nonce);
  EXPECT_TRUE(proof->finish(*common::b64_decode(k.share), k.sid));
  host.send(knock_share_msg(k.sid, b64(proof->share())));
  auto share = op.conn.expect<Sig::KnockShare>();
  EXPECT_EQ(share.sid, k.sid);
  EXPECT_TRUE(op.proof->finish(*common::b64_decode(share.share), share.sid));
  op.conn.send(knock_proof_msg(share.sid, b64(op.proof->mac())));
  auto mac = host.expect<Sig::KnockProof>();
  const bool right = proof->check(*common::b64_decode(mac.mac));
  host.send(tried_msg(k.sid, right, right ? b64(proof->mac()) : std::string()));
  return right;
}

}  // namespace

// An operator proves the code before the host commits to it: a right proof pairs the two under
// the try's sid (the host's MAC reaches the operator, the operator's source tag the host); a
// wrong one is told to the operator and pairs nobody.
TEST(TavSignal, AProofOfTheCodeComesBeforeThePairing) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  Peer host = online_host(server->ws_url(), "123123123", key, true);

  Prover bad = Prover::ask(server->ws_url(), "123123123", "111111");
  EXPECT_FALSE(host_decides(host, bad, "123123123", "222222"));
  bad.conn.expect<Sig::WrongCode>();

  Prover good = Prover::ask(server->ws_url(), "123123123", "222222");
  ASSERT_TRUE(host_decides(host, good, "123123123", "222222"));
  auto os = good.conn.expect<Sig::Session>();
  auto hs = host.expect<Sig::Session>();
  EXPECT_EQ(os.sid, hs.sid);
  EXPECT_TRUE(good.proof->check(*common::b64_decode(os.confirm)));
  EXPECT_FALSE(hs.tag.empty());
  EXPECT_TRUE(hs.confirm.empty());
  EXPECT_TRUE(os.tag.empty());
}

// What the others are told while the host is taken: someone connecting, or a session running
// (the host says so); an operator proving the code while the host is held by one who has not
// shown it takes the host's next registration, before anyone else.
TEST(TavSignal, BusyTextsAndAProvenOperatorComesFirst) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  const std::string id = "456456456";
  auto ask = [&] {
    Peer p = Peer::open(server->ws_url());
    p.nonce();
    p.send(connect_msg(id));
    return p.expect<Sig::Error>().msg;
  };
  const std::string connecting = "компьютер 456456456 занят: к нему уже подключается другой оператор";
  const std::string in_session = "компьютер 456456456 занят: идёт сеанс с другим оператором";

  Peer host = online_host(server->ws_url(), id, key, true);
  Peer stranger = Peer::open(server->ws_url());
  stranger.nonce();
  stranger.send(connect_msg(id));
  const std::string sid = stranger.expect<Sig::Session>().sid;
  EXPECT_EQ(host.expect<Sig::Session>().sid, sid);
  EXPECT_EQ(ask(), connecting);

  // The operator proves the code: the host ends its attempt and registers again.
  Prover op = Prover::ask(server->ws_url(), id, "333333");
  ASSERT_TRUE(host_decides(host, op, id, "333333"));
  EXPECT_EQ(ask(), connecting);
  host.send(bye_msg(sid, true));
  EXPECT_TRUE(stranger.expect<Sig::Bye>().final);
  EXPECT_EQ(ask(), connecting);  // nobody else while the proven operator waits
  host.client.reset();
  Peer again = online_host(server->ws_url(), id, key, true);
  auto os = op.conn.expect<Sig::Session>();
  EXPECT_EQ(again.expect<Sig::Session>().sid, os.sid);
  EXPECT_NE(os.sid, sid);
  EXPECT_EQ(ask(), connecting);
  again.send(status_msg(Busy::Session));
  // The server takes one connection's messages in order: once it answers the next one, it has
  // taken the status (another connection's request could overtake it otherwise).
  again.send(Json{{"t", "nothing"}});
  again.expect<Sig::Error>();
  EXPECT_EQ(ask(), in_session);
  // A proof asked for during a session is refused by the server without troubling the host.
  Prover late = Prover::ask(server->ws_url(), id, "333333");
  EXPECT_EQ(late.conn.expect<Sig::Error>().msg, in_session);
}

// Wrong codes the host reports count against the source they came from, whichever way they were
// shown: five in a row pause that source for that host, and nobody else.
TEST(TavSignal, FiveWrongCodesPauseOnlyTheirSource) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  auto key = identity::new_key();
  const std::string id = "789789789";
  std::optional<Peer> host;
  host.emplace(online_host(server->ws_url(), id, key, true));
  // Codes shown in the data channel of old-way pairings, and proofs.
  for (int i = 0; i < 3; ++i) {
    Peer op = Peer::open(server->ws_url());
    op.nonce();
    op.send(connect_msg(id));
    const std::string sid = op.expect<Sig::Session>().sid;
    host->expect<Sig::Session>();
    host->send(signal_msg(sid, {{"type", "answer"}, {"sdp", "v=0\r\n"}}));
    host->send(tried_msg(sid, false));
    host->send(bye_msg(sid, true));
    op.expect<Sig::Signal>();
    op.expect<Sig::Bye>();
    host.reset();
    host.emplace(online_host(server->ws_url(), id, key, true));
  }
  for (int i = 0; i < 2; ++i) {
    Prover p = Prover::ask(server->ws_url(), id, "000000");
    EXPECT_FALSE(host_decides(*host, p, id, "999999"));
    p.conn.expect<Sig::WrongCode>();
  }
  Prover paused = Prover::ask(server->ws_url(), id, "999999");
  const std::string text = paused.conn.expect<Sig::Error>().msg;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("слишком много неверных кодов с вашего адреса для компьютера "
                                          "789789789: повторите через ([0-9]+) с")))
      << text;
  EXPECT_LE(std::stoi(m[1]), 30);
  // Another address, with the right code, is not held back.
  auto other = tav_test::PlainClient::open(port_of(server->ws_url()), "127.0.0.2");
  ASSERT_TRUE(other);
  auto ch = other->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ch && std::holds_alternative<Sig::Challenge>(ch->v));
  auto proof = identity::CodeProof::start(identity::CodeProof::Role::Operator, "999999", id,
                                          std::get<Sig::Challenge>(ch->v).nonce);
  other->send(connect_msg(id, b64(proof->share())));
  EXPECT_EQ(host->expect<Sig::Knock>().nonce, std::get<Sig::Challenge>(ch->v).nonce);
}

// A pause outlives a kill -9 that follows the moment the guesser hears its verdict: of an address
// (its fifth wrong code) and of a network (four of its addresses guessing twice each). After the
// restart the guesser is refused, an address that never guessed is not.
TEST(TavSignal, PausesOutliveAKill) {
  struct Case {
    std::string name;
    std::vector<std::string> guesses;  // each a wrong code from that address
    std::string refused;               // the text the last guesser hears after the restart
  };
  const std::vector<Case> cases = {
      {"an address", std::vector<std::string>(5, "127.0.61.1"), "с вашего адреса"},
      {"a network",
       {"127.0.62.1", "127.0.62.2", "127.0.62.3", "127.0.62.4", "127.0.62.1", "127.0.62.2", "127.0.62.3",
        "127.0.62.4"},
       "из вашей сети"},
  };
  const auto key = identity::new_key();
  const std::string id = "616161616";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tav_test::TempDir dir;
    const std::vector<std::string> args = {"--bindings", (dir.path() / "bindings").string()};
    // A connection from `from` that asked for the host with a share of the proof.
    const auto ask = [&](uint16_t port, const std::string& from) -> std::optional<tav_test::PlainClient> {
      auto c = tav_test::PlainClient::open(port, from);
      if (!c || !c->next(std::chrono::steady_clock::now() + 30s)) return std::nullopt;
      c->send(connect_msg(id, "c2hhcmU="));
      return c;
    };
    {
      auto server = SignalServer::start({.args = args});
      ASSERT_TRUE(server);
      const uint16_t port = port_of(server->ws_url());
      Peer host = online_host(server->ws_url(), id, key, true);
      for (const auto& from : k.guesses) {
        auto op = ask(port, from);
        ASSERT_TRUE(op);
        const std::string sid = host.expect<Sig::Knock>().sid;
        host.send(knock_share_msg(sid, "c2hhcmU="));
        auto share = op->next(std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(share && std::holds_alternative<Sig::KnockShare>(share->v));
        op->send(knock_proof_msg(sid, "bWFj"));
        host.expect<Sig::KnockProof>();
        host.send(tried_msg(sid, false));
        auto verdict = op->next(std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(verdict && std::holds_alternative<Sig::WrongCode>(verdict->v));
      }
      ASSERT_TRUE(killed(*server));
    }
    auto server = SignalServer::start({.args = args});
    ASSERT_TRUE(server) << "the restart did not come up";
    const uint16_t port = port_of(server->ws_url());
    Peer host = online_host(server->ws_url(), id, key, true);
    auto op = ask(port, k.guesses.back());
    ASSERT_TRUE(op);
    auto said = op->next(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(said && std::holds_alternative<Sig::Error>(said->v));
    EXPECT_NE(std::get<Sig::Error>(said->v).msg.find(k.refused), std::string::npos)
        << std::get<Sig::Error>(said->v).msg;
    // One of the network that never guessed is not held back.
    auto fresh = ask(port, k.guesses.back().substr(0, k.guesses.back().rfind('.')) + ".9");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(host.expect<Sig::Knock>().sid.empty());
  }
}

// Pairings still waiting for the host's answer count as nothing: twenty operators behind one
// address, each dialling its own host within a few seconds, are all paired.
TEST(TavSignal, TwentyOperatorsBehindOneAddressAreAllPaired) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  std::vector<Peer> hosts, ops;
  for (int i = 0; i < 20; ++i)
    hosts.push_back(online_host(server->ws_url(), fmt::format("5000000{:02}", i), identity::new_key()));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ops.push_back(Peer::open(server->ws_url()));
    ops.back().nonce();
    ops.back().send(connect_msg(fmt::format("5000000{:02}", i)));
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Sig s = ops[i].next();
    EXPECT_TRUE(std::holds_alternative<Sig::Session>(s.v)) << wire_text(sig_json(s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// One address opening connections and registering hosts until it is refused, with a clear text
// for each: hosts and operators from other addresses still connect, register and pair.
TEST(TavSignal, OneAddressTakesOnlyItsShare) {
  auto server = SignalServer::start(
      {.args = {"--max-connections", "60", "--max-per-address", "20", "--hosts-per-address", "10"}});
  ASSERT_TRUE(server);
  const uint16_t port = port_of(server->ws_url());
  std::vector<tav_test::PlainClient> held;
  std::vector<std::string> refusals;
  for (int i = 0; i < 100; ++i) {
    auto c = tav_test::PlainClient::open(port, "127.0.0.51");
    if (!c) break;  // beyond the refusals it is told of, an address's connection is closed at once
    auto first = c->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first);
    if (auto* e = std::get_if<Sig::Error>(&first->v)) {
      refusals.push_back(e->msg);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Sig::Challenge>(first->v));
    const std::string id = fmt::format("6100000{:02}", i);
    const auto key = identity::new_key();
    c->send(register_msg(
        id, key.public_key().b64(),
        identity::sig_b64(key, identity::register_text(std::get<Sig::Challenge>(first->v).nonce, id))));
    auto reply = c->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(reply);
    if (auto* e = std::get_if<Sig::Error>(&reply->v)) refusals.push_back(e->msg);
    held.push_back(std::move(*c));
  }
  ASSERT_GE(refusals.size(), 11u);
  EXPECT_EQ(refusals[0], "слишком много компьютеров с вашего адреса: не больше 10 одновременно");
  EXPECT_EQ(refusals[10], "слишком много соединений с вашего адреса: не больше 20");
  EXPECT_EQ(held.size(), 20u);

  for (const char* ip : {"127.0.0.1", "127.0.0.52"}) {
    SCOPED_TRACE(ip);
    auto host = tav_test::PlainClient::open(port, ip);
    ASSERT_TRUE(host);
    auto ch = host->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(ch && std::holds_alternative<Sig::Challenge>(ch->v));
    const std::string id = fmt::format("62000000{}", ip[8]);
    const auto host_key = identity::new_key();
    host->send(register_msg(
        id, host_key.public_key().b64(),
        identity::sig_b64(host_key, identity::register_text(std::get<Sig::Challenge>(ch->v).nonce, id))));
    auto reg = host->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(reg && std::holds_alternative<Sig::Registered>(reg->v));
    Peer op = Peer::open(server->ws_url());
    op.nonce();
    op.send(connect_msg(id));
    EXPECT_FALSE(op.expect<Sig::Session>().sid.empty());
  }
}

namespace {

// A network namespace of the test's own for the calling thread, with IPv6 addresses on its
// loopback; servers and clients started meanwhile live in it. The thread returns to its own
// namespace at the end; the new one goes with its last process.
class OwnIpv6Loopback {
 public:
  explicit OwnIpv6Loopback(const std::vector<std::string>& addresses) {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    std::string script = "ip link set lo up";
    for (const auto& a : addresses) script += " && ip -6 addr add " + a + "/128 dev lo nodad";
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) error_ = "cannot set up: " + script;
  }
  ~OwnIpv6Loopback() {
    if (old_ >= 0) {
      ::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  OwnIpv6Loopback(const OwnIpv6Loopback&) = delete;
  OwnIpv6Loopback& operator=(const OwnIpv6Loopback&) = delete;
  const std::string& error() const { return error_; }

 private:
  int old_ = -1;
  std::string error_;
};

// One connection of a crowd: what the server said first, and, for a host, its answer to the
// registration.
struct Arrival {
  std::optional<tav_test::PlainClient> conn;
  std::string refusal;  // the text of its "error", if it got one
};

Arrival arrive(uint16_t port, const std::string& from, const std::string& server_ip, bool as_host,
               const std::string& id) {
  Arrival a;
  auto c = tav_test::PlainClient::open(port, from, server_ip);
  EXPECT_TRUE(c) << from << ": no upgrade, not a word";
  if (!c) return a;
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto first = c->next(until);
  EXPECT_TRUE(first) << from;
  if (!first) return a;
  if (auto* e = std::get_if<Sig::Error>(&first->v)) {
    a.refusal = e->msg;
    return a;
  }
  EXPECT_TRUE(std::holds_alternative<Sig::Challenge>(first->v)) << wire_text(sig_json(*first));
  if (as_host) {
    const auto key = identity::new_key();
    const std::string nonce = std::get<Sig::Challenge>(first->v).nonce;
    c->send(
        register_msg(id, key.public_key().b64(), identity::sig_b64(key, identity::register_text(nonce, id))));
    auto reply = c->next(until);
    EXPECT_TRUE(reply) << from;
    if (reply) {
      if (auto* e = std::get_if<Sig::Error>(&reply->v))
        a.refusal = e->msg;
      else
        EXPECT_TRUE(std::holds_alternative<Sig::Registered>(reply->v)) << wire_text(sig_json(*reply));
    }
  }
  a.conn.emplace(std::move(*c));
  return a;
}

}  // namespace

// Crowds from one network or a few, over IPv4 (127.x.y.z) and IPv6 (an own namespace): the crowd
// gets no more than its network's share of connections and new IDs, a full server makes room
// for a newcomer once a connection has done nothing for longer than a turn (1.5 s), the one idle
// the longest, never a registered host; and everyone refused is told why.
TEST(TavSignal, NoNetworkTakesWhatTheServerHasForEverybody) {
  const std::string full_server = "справочная переполнена: свободных соединений нет, повторите позже";
  const std::string gave_way = "справочная переполнена: ваше соединение закрыто, чтобы принять другое";
  const std::vector<std::string> kFull = {"--max-connections", "30", "--max-per-address", "12"};
  const std::vector<std::string> kIds = {"--max-ids", "100", "--network-id-share", "10"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Who comes, in order, with how many connections; the first address holds the most.
    std::vector<std::pair<std::string, int>> crowd;
    bool hosts;            // each of the crowd's connections registers a host of its own
    std::string told;      // what the crowd is refused with
    size_t refusals;       // how many of its connections or registrations are
    std::string newcomer;  // of another network
    bool past_turn;        // it comes once the crowd's turn is over
    // What the newcomer is told, if refused; otherwise its host registers, and when `past_turn`
    // the crowd's first connection makes room for it.
    std::string newcomer_told;
  } cases[] = {
      {"full server, IPv4",
       kFull,
       {{"127.0.1.1", 12}, {"127.0.2.1", 10}, {"127.0.3.1", 8}},
       false,
       "",
       0,
       "127.0.4.1",
       true},
      {"full server, IPv6",
       kFull,
       {{"2001:db8:1::1", 12}, {"2001:db8:2::1", 10}, {"2001:db8:3::1", 8}},
       false,
       "",
       0,
       "2001:db8:4::1",
       true},
      {"full of registered hosts",
       kFull,
       {{"127.0.11.1", 12}, {"127.0.12.1", 10}, {"127.0.13.1", 8}},
       true,
       "",
       0,
       "127.0.14.1",
       true,
       full_server},
      {"many addresses of one /24",
       {"--max-connections", "30", "--max-per-address", "5", "--max-per-network", "12"},
       {{"127.0.5.1", 5}, {"127.0.5.2", 5}, {"127.0.5.3", 5}, {"127.0.5.4", 5}},
       false,
       "слишком много соединений из вашей сети: не больше 12",
       8,
       "127.0.6.1",
       false},
      {"IDs of five addresses of one /24",
       kIds,
       {{"127.0.7.1", 3}, {"127.0.7.2", 3}, {"127.0.7.3", 3}, {"127.0.7.4", 3}, {"127.0.7.5", 3}},
       true,
       "у вашей сети уже 10 ID: новых не выдаётся",
       5,
       "127.0.8.1",
       false},
      {"IDs of five /64s of one /48",
       kIds,
       {{"2001:db8:9:1::1", 3},
        {"2001:db8:9:2::1", 3},
        {"2001:db8:9:3::1", 3},
        {"2001:db8:9:4::1", 3},
        {"2001:db8:9:5::1", 3}},
       true,
       "у вашей сети уже 10 ID: новых не выдаётся",
       5,
       "2001:db8:a::1",
       false},
      {"a burst of new IDs from one /24, then a pace",
       {"--new-ids-per-network", "4"},
       {{"127.0.9.1", 2}, {"127.0.9.2", 2}, {"127.0.9.3", 2}},
       true,
       "слишком много новых компьютеров из вашей сети: повторите через 6 с",
       2,
       "127.0.10.1",
       false},
  };
  int next_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool v6 = c.newcomer.find(':') != std::string::npos;
    std::vector<std::string> addresses;
    for (const auto& [ip, n] : c.crowd) addresses.push_back(ip);
    addresses.push_back(c.newcomer);
    std::optional<OwnIpv6Loopback> own;
    if (v6) {
      own.emplace(addresses);
      ASSERT_EQ(own->error(), "");
    }
    const std::string server_ip = v6 ? "::1" : "127.0.0.1";
    auto server = SignalServer::start({.args = c.args, .ip = v6 ? "[::1]" : "127.0.0.1"});
    ASSERT_TRUE(server);
    const uint16_t port = port_of(server->ws_url());
    std::vector<Arrival> held;
    std::vector<std::string> refusals;
    for (const auto& [ip, n] : c.crowd) {
      for (int i = 0; i < n; ++i) {
        Arrival a = arrive(port, ip, server_ip, c.hosts, fmt::format("{}", 700'000'000 + next_id++));
        if (!a.refusal.empty()) refusals.push_back(a.refusal);
        if (a.conn) held.push_back(std::move(a));
      }
    }
    EXPECT_EQ(refusals.size(), c.refusals);
    for (const auto& r : refusals) EXPECT_EQ(r, c.told);

    if (c.past_turn) std::this_thread::sleep_for(1600ms);
    Arrival newcomer = arrive(port, c.newcomer, server_ip, true, fmt::format("{}", 700'000'000 + next_id++));
    EXPECT_EQ(newcomer.refusal, c.newcomer_told);
    EXPECT_EQ(bool(newcomer.conn), c.newcomer_told.empty());
    if (c.past_turn && c.newcomer_told.empty()) {
      auto& conn = held.at(0).conn;
      auto told = conn->next(std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(told && std::holds_alternative<Sig::Error>(told->v));
      EXPECT_EQ(std::get<Sig::Error>(told->v).msg, gave_way);
      auto end = conn->next(std::chrono::steady_clock::now() + 10s);
      EXPECT_TRUE(end && std::holds_alternative<Sig::Closed>(end->v));
    }
  }
}
