// Strangers who know a host's ID and try to keep it from its operator, against the real signalling
// server and the real host service (facade_driver host), each from an address of its own: holding
// pairings in a loop as cheaply as they can, or sending wrong codes. The real operator
// (session_driver), who proves the code before the host gives it its attention, still gets in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "served_host.h"
#include "support/facade_pair.h"
#include "support/plain_ws.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "support/strangers.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/signal/messages.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
using Clock = std::chrono::steady_clock;

namespace {

// A stranger's own address: the operator comes from 127.0.0.1, as the host does.
constexpr const char* kStrangerIp = "127.0.0.2";

class PairingFlood : public ServedHost {
 protected:
  std::string operator_try(const TempDir& op_data, const std::string& code) {
    return tav_test::operator_try(env_, op_data.path(), id_, code);
  }
  // Without `mac` the stranger never sends its MAC.
  sig::Sig knock(const char* ip, const std::string& code, bool mac = true) {
    return tav_test::knock(port_of(signal_->ws_url()), ip, id_, code, mac ? Mac::Send : Mac::Never);
  }
};

// A raw connection of a crowd from `ip`: what the server sent it, and whether the server ended it.
struct Arrival {
  int fd = -1;
  std::string got;
  bool ended = false;

  Arrival(uint16_t port, const std::string& ip) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != ssize_t(upgrade.size())) {
      ::close(fd);
      fd = -1;
    }
  }
  Arrival(Arrival&& o) noexcept : fd(std::exchange(o.fd, -1)), got(std::move(o.got)), ended(o.ended) {}
  ~Arrival() {
    if (fd >= 0) ::close(fd);
  }

  bool challenged() const { return got.find("\"challenge\"") != std::string::npos; }
  // The reason it has no place, in an "error" after the upgrade or an HTTP answer.
  bool told() const {
    return got.find("справочная переполнена") != std::string::npos ||
           got.find("слишком много соединений") != std::string::npos;
  }
  // Reads what came, waiting until `until` for `enough` (no wait when it is not given).
  void take_in(std::chrono::steady_clock::time_point until, bool (Arrival::*enough)() const = nullptr) {
    char buf[4096];
    while (!ended && !(enough && (this->*enough)())) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (poll(&p, 1, enough ? int(std::max<long>(0, left)) : 0) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
      } else {
        got.append(buf, size_t(n));
      }
    }
  }
  bool answered() const { return challenged() || told(); }
};

}  // namespace

// A server whose process may hold 200 descriptors takes only the connections they allow and says
// so at start. Of 400 connections from eight /24s, one network after another, those it keeps get
// their challenge; everyone else is told why, in an "error" after the upgrade or an HTTP answer,
// whether refused at once or giving way later to a network holding fewer; none is closed without
// a word. The host (registered before the crowd came) and an operator from another network pair.
class FewDescriptors : public PairingFlood {
 protected:
  SignalServer::Options server_options() const override {
    // The crowd only holds its connections: they are not closed for that while the test runs.
    return {.args = {"--unbound-time", "600"}, .wrapper = {"prlimit", "--nofile=200:200", "--"}};
  }
};

TEST_F(FewDescriptors, EveryoneBeyondThemIsToldWhyAndTheHostAndOperatorStillPair) {
  const std::string log = signal_->log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("принимаю не больше ([0-9]+) соединений вместо 50000")))
      << log;
  const size_t capacity = std::stoul(m[1]);
  EXPECT_LT(capacity, 200u);
  const uint16_t port = port_of(signal_->ws_url());
  std::vector<Arrival> crowd;
  for (int net = 0; net < 8; ++net) {
    for (int i = 0; i < 50; ++i) {
      const std::string ip = fmt::format("127.1.{}.{}", 1 + net, 10 + i);
      Arrival& a = crowd.emplace_back(port, ip);
      ASSERT_GE(a.fd, 0) << ip;
      a.take_in(Clock::now() + 20s, &Arrival::answered);
      ASSERT_TRUE(a.answered()) << ip << ": neither a challenge nor a reason: " << fmt::format("{:?}", a.got);
    }
  }
  TempDir op_data;
  const std::string out = operator_try(op_data, host_.code());
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output() << signal_->log();

  size_t held = 0, gave_way = 0, refused_ws = 0, refused_http = 0;
  for (auto& a : crowd) {
    a.take_in(Clock::now());
    if (a.ended) {
      EXPECT_TRUE(a.told()) << "closed without a word: " << fmt::format("{:?}", a.got);
    }
    if (!a.told()) {
      ++held;
    } else if (a.challenged()) {
      ++gave_way;
    } else if (a.got.starts_with("HTTP/1.1 503 ")) {
      ++refused_http;
    } else {
      ++refused_ws;
    }
  }
  std::cout << fmt::format(
      "{} places: of 400 connections {} held, {} gave way, {} refused after the upgrade, {} by HTTP\n",
      capacity, held, gave_way, refused_ws, refused_http);
  EXPECT_LE(held, capacity);
  EXPECT_GT(gave_way, 0u);
  EXPECT_GT(refused_http, 0u);
}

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

// Ten strangers, one per address, hold the pairing in a loop as cheaply as they can for 90 s (no
// offer; an offer and then silence; a connection and then no hello). The operator, who proves the
// code first, tries every 5 s and reaches the host's request on at least 95 % of its tries: none of
// them holds anything the operator needs.
TEST_F(PairingFlood, StrangersHoldingThePairingDoNotKeepTheOperatorOut) {
  std::vector<std::pair<std::string, Hold>> who;
  const Hold holds[] = {Hold::ConnectionNoHello, Hold::OfferThenSilence, Hold::NoOffer};
  for (int i = 0; i < 10; ++i) who.emplace_back(fmt::format("127.0.0.{}", 10 + i), holds[i % 3]);
  Strangers flood(port_of(signal_->ws_url()), id_, who);
  // The operator comes once the strangers hold the host.
  for (auto until = Clock::now() + 30s; Clock::now() < until && flood.pairings() < 3;)
    std::this_thread::sleep_for(100ms);
  const size_t before = flood.pairings();
  ASSERT_GE(before, 1u) << "the strangers never got the host: no attack was made\n" << flood.summary();

  TempDir op_data;  // one operator: the host key it pins stays known between tries
  constexpr int kTries = 20;
  int reached = 0;
  std::string failures;
  const auto t0 = Clock::now();
  for (int k = 0; k < kTries; ++k) {
    std::this_thread::sleep_until(t0 + k * 5s);
    const size_t requests_before = host_.count("EVENT Incoming");
    const std::string out = operator_try(op_data, host_.code());
    if (host_.count("EVENT Incoming") > requests_before && out.find("EVENT Started") != std::string::npos) {
      ++reached;
    } else {
      failures += fmt::format("try {}: {}", k, out);
    }
  }
  const size_t during = flood.pairings() - before;
  std::cout << fmt::format(
      "10 strangers: the operator reached the request {}/{} in {} s; the strangers held the host {} "
      "times before and {} times during the tries:\n{}",
      reached, kTries, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count(), before,
      during, flood.summary());
  EXPECT_GE(reached * 100, kTries * 95) << failures << host_.output();
  EXPECT_GE(during, 5u) << "the strangers stopped holding the host during the tries\n" << flood.summary();
}

// A stranger on another address sends seven wrong codes in a row: it is paused after five, and
// after each further one, twice as long (and told when to come back), nobody else is, and the host keeps its
// code; the operator gets in with the code it was given.
TEST_F(PairingFlood, WrongCodesFromAStrangerPauseOnlyTheStranger) {
  const std::string code = host_.code();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  constexpr int kWrong = 7;  // the last after pauses of 30 s and 60 s
  int wrong_codes = 0, paused = 0, voided = 0;
  std::string seen;
  for (auto until = Clock::now() + 240s; wrong_codes < kWrong && Clock::now() < until;) {
    // The first try never proves anything: it ends void once its time is up, and tested no code.
    sig::Sig s = knock(kStrangerIp, wrong, voided > 0);
    seen += sig::wire_text(sig::sig_json(s)) + "\n";
    if (std::holds_alternative<sig::Sig::WrongCode>(s.v)) {
      ++wrong_codes;
      continue;
    }
    if (std::holds_alternative<sig::Sig::KnockVoid>(s.v)) {
      ++voided;
      continue;
    }
    auto* e = std::get_if<sig::Sig::Error>(&s.v);
    ASSERT_TRUE(e) << seen;
    ASSERT_NE(e->msg.find("слишком много неверных кодов с вашего адреса"), std::string::npos) << seen;
    ++paused;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(wrong_codes, kWrong) << seen << host_.output();
  EXPECT_EQ(voided, 1) << seen;
  EXPECT_GE(paused, 1) << "the stranger was never paused\n" << seen;
  // The server tells the stranger its verdict as soon as the host reports it, which may be before
  // the host's own line about it is out.
  EXPECT_TRUE(host_.wait_for("EVENT WrongCode", kWrong, 30s)) << host_.output();
  EXPECT_EQ(host_.count("EVENT WrongCode"), size_t(kWrong)) << host_.output();
  EXPECT_EQ(host_.count("EVENT Paused"), 0u) << host_.output();
  // The host went on waiting all along: no try of a stranger ended its attempt.
  EXPECT_EQ(host_.count("EVENT Ended"), 0u) << host_.output();
  EXPECT_EQ(host_.count("EVENT Ready"), 1u) << host_.output();
  EXPECT_TRUE(host_.has("справочная приостановила его")) << host_.output();
  EXPECT_EQ(host_.code(), code) << host_.output();

  TempDir op_data;
  const std::string out = operator_try(op_data, code);
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output();
}

// The operator mistypes the code twice and is told so each time; the third try with the right
// code gets in, and the host's code never changed.
TEST_F(PairingFlood, AnOperatorWhoMistypesTwiceGetsInOnTheThirdTry) {
  const std::string code = host_.code();
  const std::string typo = std::string(1, code[0] == '9' ? '0' : char(code[0] + 1)) + code.substr(1);
  TempDir op_data;
  for (int i = 0; i < 2; ++i) {
    const std::string out = operator_try(op_data, typo);
    EXPECT_NE(out.find("RESULT error неверный код"), std::string::npos) << out;
  }
  const std::string out = operator_try(op_data, code);
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output();
  EXPECT_TRUE(host_.wait_for("EVENT WrongCode", 2, 30s)) << host_.output();
  EXPECT_EQ(host_.count("EVENT WrongCode"), 2u) << host_.output();
}

// Thirty addresses of one /24 each send one wrong code to the host, and so pause their network
// for about a year. What one typo then costs an operator, by where it comes from: on the host's
// own address, the real operator mistypes and then gets in at once; from another /24 the same;
// from a fresh address of the guessers' /24 (an office sharing it) its first code is still judged,
// and after its typo it waits at most a day, not the network's year.
TEST_F(PairingFlood, AGuessingNetworkCostsAnOperatorsTypoNothingElsewhereAndAtMostADayWithin) {
  auto typo_of = [](const std::string& c) {
    return std::string(1, c[0] == '9' ? '0' : char(c[0] + 1)) + c.substr(1);
  };
  std::string code = host_.code(), typo = typo_of(code);
  std::string seen;
  auto verdict = [&](const std::string& ip, const std::string& c) {
    sig::Sig s = knock(ip.c_str(), c);
    seen += ip + " " + sig::wire_text(sig::sig_json(s)) + "\n";
    return s;
  };
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(
        std::holds_alternative<sig::Sig::WrongCode>(verdict(fmt::format("127.0.5.{}", 10 + i), typo).v))
        << seen;

  // The host's own /24, through the real operator program.
  TempDir op_data;
  EXPECT_NE(operator_try(op_data, typo).find("RESULT error неверный код"), std::string::npos);
  const std::string out = operator_try(op_data, code);
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output();
  // A session renews the code.
  ASSERT_TRUE(host_.wait_for("EVENT Ready", 2, 60s)) << host_.output();
  code = host_.code();
  typo = typo_of(code);

  const std::string office = "127.0.5.200";
  EXPECT_TRUE(std::holds_alternative<sig::Sig::WrongCode>(verdict(office, typo).v)) << seen;
  sig::Sig held = verdict(office, code);
  auto* e = std::get_if<sig::Sig::Error>(&held.v);
  ASSERT_TRUE(e) << seen;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(e->msg, m, std::regex("из вашей сети .*повторите через (\\d+) с"))) << e->msg;
  EXPECT_LE(std::stoll(m[1]), 24 * 3600) << e->msg;
  EXPECT_GT(std::stoll(m[1]), 24 * 3600 - 120) << e->msg;  // the network's own pause is far longer

  const std::string elsewhere = "127.0.6.10";
  EXPECT_TRUE(std::holds_alternative<sig::Sig::WrongCode>(verdict(elsewhere, typo).v)) << seen;
  EXPECT_TRUE(std::holds_alternative<sig::Sig::Session>(verdict(elsewhere, code).v)) << seen;
  EXPECT_EQ(host_.code(), code) << host_.output();
}

// Twenty operators behind one address (a support desk behind its office router), each dialling
// its own host one after another: every one is paired and reaches its host's request.
TEST(PairingOneAddress, TwentyOperatorsDiallingTwentyHostsAreAllPaired) {
  auto signal = SignalServer::start();
  ASSERT_TRUE(signal);
  auto display = Xvfb::start(640, 480);
  ASSERT_TRUE(display);
  const std::map<std::string, std::string> env = {
      {"TAV_SERVER", signal->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display->display()}};
  constexpr int kPairs = 20;
  std::deque<FacadeHost> hosts;
  for (int i = 0; i < kPairs; ++i) {
    FacadeHost& h = hosts.emplace_back();
    auto e = env;
    e["TAV_DATA_DIR"] = h.data->path().string();
    h.proc = Process::start({FACADE_DRIVER, "host"}, e, h.out);
    ASSERT_TRUE(h.proc);
  }
  for (auto& h : hosts) ASSERT_TRUE(h.wait_for("EVENT Ready", 1, 120s)) << h.output();

  std::deque<LoggedRun> ops;
  std::deque<TempDir> op_data;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    std::this_thread::sleep_until(t0 + i * 450ms);
    LoggedRun& op = ops.emplace_back();
    auto e = env;
    e["TAV_DATA_DIR"] = op_data.emplace_back().path().string();
    op.proc = Process::start(
        {SESSION_DRIVER, "operator", hosts[i].id(), "--code", hosts[i].code(), "--close-after-ms", "0"}, e,
        op.out);
    ASSERT_TRUE(op.proc);
  }
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ops[i].proc->wait(180s).has_value()) << ops[i].output();
    EXPECT_TRUE(ops[i].has("сессия ")) << ops[i].output();
    EXPECT_TRUE(ops[i].has("EVENT Started")) << ops[i].output() << hosts[i].output();
  }
}
