// Host and operator attempts in separate processes over loopback, through our signalling server
// and coturn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "script_server.h"
#include "support/coturn.h"
#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/clipboard/system.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"
#include "tav_rtc/rtc.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;

namespace {

struct Side : LoggedRun {
  std::filesystem::path report() const { return data->path() / "report.md"; }
};

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_ = Coturn::start(CoturnOptions{.auth_secret = "e2e-secret"});
    ASSERT_TRUE(turn_);
    SignalServer::Options o;
    o.turn_secret = "e2e-secret";
    o.turn = "127.0.0.1:" + std::to_string(turn_->port());
    signal_ = SignalServer::start(o);
    ASSERT_TRUE(signal_);
    display_ = Xvfb::start(640, 480);  // the host's screen
    ASSERT_TRUE(display_);
  }

  void start(Side& side, const std::string& role, std::vector<std::string> extra, bool no_turn,
             const std::string& display = {}, const std::map<std::string, std::string>& more_env = {}) {
    std::vector<std::string> argv = {SESSION_DRIVER, role, host_id_, "--report", side.report().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"TAV_DATA_DIR", side.data->path().string()},
                                              {"TAV_SERVER", signal_->ws_url()},
                                              {"DISPLAY", display.empty() ? display_->display() : display}};
    if (no_turn) env["TAV_NO_TURN"] = "1";
    env.insert(more_env.begin(), more_env.end());
    side.proc = Process::start(argv, env, side.out);
    ASSERT_TRUE(side.proc);
  }

  // Waits until the host registered (its Ready event).
  void wait_ready(Side& host) { ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 60s)) << host.output(); }

  // A host that allows and an operator with its code, directly connected, until both say the
  // session started. The operator's screen is the host's unless given.
  void connect(Side& host, Side& op, std::vector<std::string> host_extra = {},
               std::vector<std::string> op_extra = {}, const std::string& op_display = {}) {
    std::vector<std::string> host_args = {"--code", "111222", "--approve", "yes"},
                             op_args = {"--code", "111222"};
    host_args.insert(host_args.end(), host_extra.begin(), host_extra.end());
    op_args.insert(op_args.end(), op_extra.begin(), op_extra.end());
    ASSERT_NO_FATAL_FAILURE(start(host, "host", host_args, true));
    ASSERT_NO_FATAL_FAILURE(wait_ready(host));
    ASSERT_NO_FATAL_FAILURE(start(op, "operator", op_args, true, op_display));
    ASSERT_TRUE(host.wait_for("EVENT Started", 1, 60s)) << host.output();
    ASSERT_TRUE(op.wait_for("EVENT Started", 1, 60s)) << op.output();
  }

  void finish(Side& side, std::chrono::seconds limit = 40s) {
    auto st = side.proc->wait(limit);
    EXPECT_TRUE(st.has_value()) << "still running:\n" << side.output();
  }

  std::string host_id_ = "123456789";
  std::optional<Coturn> turn_;
  std::optional<SignalServer> signal_;
  std::optional<Xvfb> display_;
};

struct Case {
  const char* name;
  bool no_turn;
  std::vector<std::string> host_args, op_args;
  // The host's end reason. After a verdict the host waits 300 ms before it ends; an operator's
  // goodbye that arrives meanwhile does not replace the verdict's reason.
  std::vector<const char*> host_end;
  const char* op_end;
  bool approved;
};

}  // namespace

// A wrong code is refused before the pairing: the operator is told at once, the host counts it
// and goes on waiting, and the operator who knows the code then gets in.
TEST_F(SessionE2E, AWrongCodeIsRefusedBeforeThePairing) {
  Side host, wrong, right;
  start(host, "host", {"--code", "111222", "--approve", "yes"}, true);
  wait_ready(host);
  start(wrong, "operator", {"--code", "999999"}, true);
  finish(wrong);
  EXPECT_TRUE(wrong.has("RESULT error неверный код")) << wrong.output();
  EXPECT_TRUE(host.wait_for("EVENT WrongCode", 1, 30s)) << host.output();
  start(right, "operator", {"--code", "111222", "--close-after-ms", "0"}, true);
  finish(right, 60s);
  EXPECT_TRUE(right.has("EVENT Started")) << right.output();
  finish(host);
  EXPECT_TRUE(host.has("RESULT ok")) << host.output();
  EXPECT_EQ(host.count("EVENT Incoming"), 1u) << host.output();
}

TEST_F(SessionE2E, OutcomesOverDirectAndRelayedPaths) {
  const Case cases[] = {
      {"approved, direct",
       true,
       {"--code", "111222", "--approve", "yes"},
       {"--code", "111222", "--close-after-picture"},
       {"отключено на том компьютере"},
       "оператор закрыл окно",
       true},
      {"approved, relayed",
       false,
       {"--code", "111222", "--approve", "yes"},
       {"--code", "111222", "--close-after-picture", "--relay-only"},
       {"отключено на том компьютере"},
       "оператор закрыл окно",
       true},
      {"refused",
       true,
       {"--code", "111222", "--approve", "no"},
       {"--code", "111222"},
       {"отклонено"},
       "подключение отклонено",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_id_ = "12345678" + std::to_string(n++);  // a fresh host key each time: a fresh ID too
    Side host, op;
    start(host, "host", c.host_args, c.no_turn);
    wait_ready(host);
    start(op, "operator", c.op_args, c.no_turn);
    finish(op, 120s);  // an approved operator closes after its first picture, within 60 s of the start
    finish(host);
    EXPECT_TRUE(op.has(std::string("EVENT Ended ") + c.op_end)) << op.output();
    bool host_end_ok = false;
    for (const char* e : c.host_end) host_end_ok |= host.has(std::string("EVENT Ended ") + e);
    EXPECT_TRUE(host_end_ok) << host.output();
    EXPECT_TRUE(op.has(std::string("OUTCOME approved=") + (c.approved ? "1" : "0"))) << op.output();
    EXPECT_TRUE(host.has("RESULT ok")) << host.output();
    EXPECT_TRUE(op.has("RESULT ok")) << op.output();
    const std::string host_report = read_file(host.report()), op_report = read_file(op.report());
    EXPECT_NE(host_report.find("| Соединение установлено | да |"), std::string::npos) << host_report;
    EXPECT_NE(op_report.find(std::string("| Завершение | ") + c.op_end + " |"), std::string::npos)
        << op_report;
    if (c.approved) {
      EXPECT_TRUE(host.has("EVENT Started"));
      // The host's screen reached the operator as decoded pictures.
      std::smatch m;
      ASSERT_TRUE(
          std::regex_search(op_report, m, std::regex("Кадров получено / декодировано \\| (\\d+) / (\\d+)")))
          << op_report;
      EXPECT_GT(std::stoi(m[2]), 0) << op_report;
      ASSERT_TRUE(
          std::regex_search(host_report, m, std::regex("Кадров отправлено \\| (\\d+) \\(ключевых (\\d+)\\)")))
          << host_report;
      EXPECT_GT(std::stoi(m[1]), 0) << host_report;
      EXPECT_GT(std::stoi(m[2]), 0) << host_report;
      EXPECT_NE(host_report.find("| Кодер | OpenH264"), std::string::npos) << host_report;
    }
    if (!c.no_turn) {
      EXPECT_NE(op_report.find("100% через посредника"), std::string::npos) << op_report;
      EXPECT_EQ(op_report.find("| Посредник | не используется |"), std::string::npos);
      // The relay server itself says it carried the session: the operator released its allocation
      // at the end, and coturn logs what went through it when it drops it.
      ASSERT_TRUE(turn_->wait_log("peer usage: [^\n]*rb=[1-9]", 60s)) << turn_->log();
      const auto usage = turn_->peer_usage();
      EXPECT_GT(usage.from_peers, 1000u) << turn_->log();
      EXPECT_GT(usage.to_peers, 1000u) << turn_->log();
    }
  }
}

// The operator's log says why it was stopped, as its page does: by the server, by the host, or by
// a host key that is not the one pinned for that ID.
TEST_F(SessionE2E, TheOperatorsLogSaysWhyItWasStopped) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> host_args;  // nullopt: no host under the ID
    bool pinned_other_key;
    std::string line;  // what the operator's log says; "ID" stands for the host's ID
    bool host_ends = true;  // a wrong code is refused before the pairing: the host goes on waiting
  } cases[] = {
      {"no such host", std::nullopt, false, "справочная отказала: компьютер ID не в сети"},
      {"refused by the host's user", std::vector<std::string>{"--code", "111222", "--approve", "no"}, false,
       "компьютер не принял подключение: подключение отклонено"},
      {"wrong code", std::vector<std::string>{"--code", "333444"}, false,
       "компьютер не принял подключение: неверный код", false},
      {"another key than the pinned one", std::vector<std::string>{"--code", "111222", "--approve", "yes"},
       true, "подключение к ID остановлено: " + std::string(tav_engine::identity::kHostKeyChanged)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_id_ = "33445566" + std::to_string(n++);
    Side host, op;
    if (c.host_args) {
      start(host, "host", *c.host_args, true);
      wait_ready(host);
    }
    if (c.pinned_other_key) {
      std::ofstream(op.data->path() / "known_hosts.json")
          << "{\n  \"" << host_id_ << "\": \"" << tav_engine::identity::new_key().public_key().b64()
          << "\"\n}";
    }
    start(op, "operator", {"--code", "111222"}, true);
    finish(op, 120s);
    if (c.host_args && c.host_ends) finish(host);
    const std::string line = std::regex_replace(c.line, std::regex("ID"), host_id_);
    EXPECT_TRUE(op.has(line + "\n")) << op.output();
  }
}

// Each side sends a file as soon as the session starts; each arrives whole in the other side's
// download folder.
TEST_F(SessionE2E, FilesCrossBothWays) {
  TempDir host_in, op_in, files;
  auto make = [&](const std::string& name, size_t size, char fill) {
    std::ofstream(files.path() / name, std::ios::binary) << std::string(size, fill);
    return (files.path() / name).string();
  };
  const auto from_host = make("от хоста.bin", 60'000, 'h'), from_op = make("от оператора.txt", 30'000, 'o');
  Side host, op;
  start(host, "host", {"--code", "111222", "--approve", "yes", "--send-file", from_host}, true, {},
        {{"TAV_DOWNLOADS", host_in.path().string()}});
  wait_ready(host);
  start(op, "operator", {"--code", "111222", "--send-file", from_op}, true, {},
        {{"TAV_DOWNLOADS", op_in.path().string()}});
  // Each side reports both files done: the one it sent and the one it received.
  ASSERT_TRUE(host.wait_for("TRANSFER Done", 2, 60s)) << host.output();
  ASSERT_TRUE(op.wait_for("TRANSFER Done", 2, 60s)) << op.output();
  EXPECT_TRUE(host.has("TRANSFER Done 30000 30000 от оператора.txt")) << host.output();
  EXPECT_TRUE(op.has("TRANSFER Done 60000 60000 от хоста.bin")) << op.output();
  EXPECT_EQ(read_file(op_in.path() / "от хоста.bin"), read_file(from_host));
  EXPECT_EQ(read_file(host_in.path() / "от оператора.txt"), read_file(from_op));
  kill(op.proc->pid(), SIGTERM);
  finish(host);
}

TEST_F(SessionE2E, LostOperatorEndsTheHostAsLost) {
  Side host, op;
  ASSERT_NO_FATAL_FAILURE(connect(host, op));
  kill(op.proc->pid(), SIGKILL);
  finish(host);
  EXPECT_TRUE(host.has("EVENT Ended соединение потеряно")) << host.output();
  EXPECT_TRUE(host.has("OUTCOME approved=1 lost=1")) << host.output();
}

// Junk from anyone who knows the host's port is no sign of life: once the operator falls silent,
// the silence rule ends the session, however much junk arrives.
TEST_F(SessionE2E, JunkDatagramsDoNotKeepASilentSessionAlive) {
  Side host, op;
  ASSERT_NO_FATAL_FAILURE(connect(host, op));
  // The host's one UDP port, as the system lists the process's sockets.
  std::smatch m;
  const std::string sockets = run_capture("ss -Hunap");
  const std::regex port_of_host("0\\.0\\.0\\.0:(\\d+) .*pid=" + std::to_string(host.proc->pid()) + ",");
  ASSERT_TRUE(std::regex_search(sockets, m, port_of_host)) << sockets;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(m[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int junk = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(junk, 0);
  kill(op.proc->pid(), SIGSTOP);  // silent, with its signalling connection still open
  const std::vector<uint8_t> rtp_like(200, 0x80);
  for (auto until = std::chrono::steady_clock::now() + 40s;
       host.proc->running() && std::chrono::steady_clock::now() < until;) {
    sendto(junk, rtp_like.data(), rtp_like.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(20ms);
  }
  close(junk);
  kill(op.proc->pid(), SIGCONT);
  finish(host);
  EXPECT_TRUE(host.has("EVENT Ended соединение потеряно: нет пакетов 5 с")) << host.output();
}

namespace {

// An operator that asks the server for a host and then misbehaves, written against the signalling
// protocol directly.
struct RogueOperator {
  std::optional<sig::SignalClient> client;
  tav_engine::Receiver<sig::Sig> rx;

  static RogueOperator connect(const std::string& url, const std::string& host_id) {
    auto [tx, rx] = tav_engine::make_chan<sig::Sig>();
    RogueOperator r{std::nullopt, std::move(rx)};
    auto c = sig::SignalClient::connect(url, [tx = std::move(tx)](sig::Sig s) { tx.send(std::move(s)); });
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return r;
    r.client.emplace(std::move(*c));
    r.expect<sig::Sig::Challenge>();
    r.client->send(sig::connect_msg(host_id));
    return r;
  }
  template <class T>
  T expect() {
    auto s = rx.recv_for(10s);
    EXPECT_TRUE(s) << "no message from the server";
    auto* v = s ? std::get_if<T>(&s->v) : nullptr;
    EXPECT_TRUE(v) << (s ? sig::wire_text(sig::sig_json(*s)) : "");
    return v ? std::move(*v) : T{};
  }
};

}  // namespace

// Whoever knows a host's ID gets its "session" without a code: an operator that then never
// completes the connection must not tie the host up.
TEST_F(SessionE2E, HostIsNotTiedUpByAnOperatorThatNeverConnects) {
  // An offer whose only candidate is a port where nobody answers.
  auto nowhere_offer = [] {
    auto rtc = tav_rtc::Rtc::create({}, std::chrono::steady_clock::now());
    EXPECT_TRUE(rtc);
    const uint16_t port = free_udp_port();
    tav_rtc::Addr a = *tav_rtc::Addr::parse("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(rtc->add_local_candidate({tav_rtc::CandidateKind::Host, a, a}));
    auto offer = rtc->create_offer(tav_rtc::default_offer_spec(true));
    EXPECT_TRUE(offer);
    return offer ? offer->sdp : std::string();
  };
  struct Case {
    const char* name;
    std::string connect_timeout_ms;
    std::function<void(RogueOperator&, const std::string& sid)> act;
    const char* host_end;
  } cases[] = {
      {"silent after the session", "2000", [](RogueOperator&, const std::string&) {},
       "соединение не установилось"},
      {"gone without a goodbye", "60000", [](RogueOperator& r, const std::string&) { r.client.reset(); },
       "соединение потеряно"},
      {"offer that can never connect", "90000",
       [&](RogueOperator& r, const std::string& sid) {
         r.client->send(
             sig::signal_msg(sid, tav_engine::common::Json{{"sdp", nowhere_offer()}, {"type", "offer"}}));
       },
       "соединение потеряно (ICE Failed)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_id_ = "22334455" + std::to_string(n++);
    Side host;
    start(host, "host", {"--code", "111222", "--connect-timeout-ms", c.connect_timeout_ms}, true);
    wait_ready(host);
    auto rogue = RogueOperator::connect(signal_->ws_url(), host_id_);
    const std::string sid = rogue.expect<sig::Sig::Session>().sid;
    c.act(rogue, sid);
    finish(host, 60s);
    EXPECT_TRUE(host.has(std::string("EVENT Ended ") + c.host_end)) << host.output();
    EXPECT_TRUE(host.has("OUTCOME approved=0 lost=1")) << host.output();
    EXPECT_TRUE(host.has("RESULT ok")) << host.output();
  }
}

// The operator's close is honoured while it still waits for the server's "session" or for the
// relay, not only once the session runs.
TEST(SessionSetUp, OperatorCloseEndsTheWaitAtOnce) {
  // A relay address where nothing answers: the allocation would wait through all its retries.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  SignalServer::Options o;
  o.turn = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto signal = SignalServer::start(o);
  ASSERT_TRUE(signal);
  // A server that challenges and then never answers.
  ScriptServer mute([](const std::string&) { return std::string(); },
                    [](Link& l) {
                      l.send(tav_engine::signal::ws::Op::Text, R"({"nonce":"n1","t":"challenge"})");
                      l.closed_by_peer(60s);
                    });
  auto key = tav_engine::identity::new_key();
  struct Case {
    const char* name;
    std::string server;
    bool registered_host;
  } cases[] = {
      {"waiting for the session", mute.url(), false},
      {"waiting for the relay", signal->ws_url(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sig::SignalClient> waiting_host;
    tav_engine::Receiver<sig::Sig> host_rx;
    if (c.registered_host) {
      auto [tx, rx] = tav_engine::make_chan<sig::Sig>();
      host_rx = std::move(rx);
      auto h =
          sig::SignalClient::connect(c.server, [tx = std::move(tx)](sig::Sig s) { tx.send(std::move(s)); });
      ASSERT_TRUE(h);
      waiting_host.emplace(std::move(*h));
      auto ch = host_rx.recv_for(10s);
      ASSERT_TRUE(ch && std::holds_alternative<sig::Sig::Challenge>(ch->v));
      const std::string nonce = std::get<sig::Sig::Challenge>(ch->v).nonce;
      waiting_host->send(sig::register_msg(
          "777888999", key.public_key().b64(),
          tav_engine::identity::sig_b64(key, tav_engine::identity::register_text(nonce, "777888999"))));
      auto reg = host_rx.recv_for(10s);
      ASSERT_TRUE(reg && std::holds_alternative<sig::Sig::Registered>(reg->v));
    }
    LoggedRun op;
    op.proc =
        Process::start({SESSION_DRIVER, "operator", "777888999", "--code", "111222", "--close-at-ms", "1000"},
                       {{"TAV_DATA_DIR", op.data->path().string()}, {"TAV_SERVER", c.server}}, op.out);
    ASSERT_TRUE(op.proc);
    // Without the close the relay wait alone would take several seconds and end otherwise.
    ASSERT_TRUE(op.proc->wait(30s).has_value()) << op.output();
    EXPECT_TRUE(op.has("RESULT error оператор закрыл окно")) << op.output();
    if (c.registered_host) {
      EXPECT_TRUE(op.has("сессия ")) << "closed before the session came:\n" << op.output();
    }
  }
}

namespace {

std::string clipboard_of(const std::string& display) {
  return run_capture("DISPLAY=" + display + " xclip -selection clipboard -o 2>/dev/null");
}

// The kinds of data the display's clipboard offers, once they include `kind` (or after 60 s).
std::string clipboard_targets(const std::string& display, const std::string& kind) {
  std::string targets;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    targets = run_capture("DISPLAY=" + display + " xclip -selection clipboard -o -t TARGETS 2>/dev/null");
    if (targets.find(kind) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return targets;
}

// Waits until the display's clipboard holds `text` (the watcher writes it on its own thread).
bool clipboard_becomes(const std::string& display, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (clipboard_of(display) == text) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Offers a file's bytes on the display's clipboard as `kind` (plain text when empty), as a desktop
// program would; the copy lives while the handle does.
std::optional<Process> copy_file(const std::string& display, const std::filesystem::path& file,
                                 const std::string& kind = "") {
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-quiet"};
  if (!kind.empty()) argv.insert(argv.end(), {"-t", kind});
  argv.insert(argv.end(), {"-i", file.string()});
  return Process::start(argv, {{"DISPLAY", display}}, std::filesystem::path("/dev/null"));
}

// Copies `text` on the display as a desktop program would; the copy lives while the handle does.
Process copy_text(const std::string& display, const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  return std::move(*copy_file(display, file));
}

}  // namespace

// Each side has a screen of its own; text copied on one appears on the other's clipboard and is
// not sent back.
TEST_F(SessionE2E, ClipboardTextCrossesBothWays) {
  auto op_screen = Xvfb::start(320, 240);
  ASSERT_TRUE(op_screen);
  Side host, op;
  ASSERT_NO_FATAL_FAILURE(connect(host, op, {"--clipboard"}, {"--clipboard"}, op_screen->display()));

  const std::string from_host = "с хоста: строка 1\nстрока 2";
  auto c1 = copy_text(display_->display(), host.data->path() / "copy.txt", from_host);
  ASSERT_TRUE(op.wait_for("буфер обмена: получено " + std::to_string(from_host.size()) + " байт", 1, 60s))
      << op.output() << host.output();
  EXPECT_TRUE(clipboard_becomes(op_screen->display(), from_host)) << clipboard_of(op_screen->display());

  const std::string from_op = "from the operator";
  auto c2 = copy_text(op_screen->display(), op.data->path() / "copy.txt", from_op);
  ASSERT_TRUE(host.wait_for("буфер обмена: получено " + std::to_string(from_op.size()) + " байт", 1, 60s))
      << host.output() << op.output();
  EXPECT_TRUE(clipboard_becomes(display_->display(), from_op)) << clipboard_of(display_->display());
  // Each side sent only what was copied on it: nothing that arrived went back.
  EXPECT_EQ(host.count("буфер обмена: передано"), 1u) << host.output();
  EXPECT_EQ(op.count("буфер обмена: передано"), 1u) << op.output();
}

// Files copied on the host are a promise on the operator's clipboard: file URIs into the paste
// folder, whose files are pulled from the host when read.
TEST_F(SessionE2E, CopiedFilesArePastedOnTheOtherSide) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  auto op_screen = Xvfb::start(320, 240);
  ASSERT_TRUE(op_screen);
  Side host, op;
  ASSERT_NO_FATAL_FAILURE(connect(host, op, {"--clipboard"}, {"--clipboard"}, op_screen->display()));

  TempDir files;
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  const std::vector<std::pair<std::string, std::string>> content = {
      {"a.txt", "first file\n"}, {"данные.bin", big}, {"empty", ""}};
  std::string uris;
  for (const auto& [name, bytes] : content) {
    std::ofstream(files.path() / name, std::ios::binary) << bytes;
    uris += tav_engine::clipboard::file_uri(files.path() / name) + "\r\n";
  }
  std::ofstream(host.data->path() / "uris") << uris;
  auto copy = copy_file(display_->display(), host.data->path() / "uris", "text/uri-list");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(op.wait_for("буфер обмена: на другом компьютере скопировано", 1, 60s))
      << op.output() << host.output();

  const std::string paste = "DISPLAY=" + op_screen->display() + " xclip -selection clipboard -o -t ";
  const std::string targets = clipboard_targets(op_screen->display(), "text/uri-list");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets << op.output();
  EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos) << targets;
  const std::string list = run_capture(paste + "text/uri-list 2>/dev/null");
  const auto paths = tav_engine::clipboard::parse_uri_list(list);
  ASSERT_EQ(paths.size(), 3u) << list << op.output();
  const std::string mount_root = paths[0].parent_path().parent_path().string();
  auto mounted = [&] { return read_file("/proc/mounts").find(" " + mount_root + " ") != std::string::npos; };
  // What a failed copy leaves to go on: how the operator ended, or, while it runs, whether it
  // still holds the FUSE device and the folder is still mounted (a descriptor closed by mistake
  // and an unmount from outside look alike to the reader).
  auto operator_state = [&]() -> std::string {
    if (!op.proc->running()) {
      const int st = op.proc->wait(0ms).value_or(-1);
      return "operator gone, exit status " + std::to_string(st) +
             (st > 128 ? std::string(" (") + strsignal(st - 128) + ")" : std::string());
    }
    return "operator running, folder " + std::string(mounted() ? "mounted" : "not mounted") +
           ", its descriptors:\n" + run_capture("ls -l /proc/" + std::to_string(op.proc->pid()) + "/fd 2>&1");
  };
  TempDir dest;
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(paths[i].filename(), content[i].first);
    EXPECT_EQ(run_capture("cp '" + paths[i].string() + "' '" + dest.path().string() + "/' 2>&1; echo rc=$?"),
              "rc=0\n")
        << operator_state() << "\n"
        << op.output() << host.output();
    EXPECT_TRUE(read_file(dest.path() / content[i].first) == content[i].second) << "the copy differs";
  }
  // The operator dies without a chance to clean up: its paste folders are unmounted all the same.
  EXPECT_TRUE(mounted()) << mount_root << "\n" << read_file("/proc/mounts");
  kill(op.proc->pid(), SIGKILL);
  ASSERT_TRUE(op.proc->wait(10s));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       mounted() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mounted()) << mount_root << " is still mounted";
}

// A picture copied on the host is a promise on the operator's clipboard too: pasted as image/png
// (or as the file in the paste folder), it is pulled from the host then, with every pixel intact.
TEST_F(SessionE2E, CopiedPictureIsPastedOnTheOtherSide) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  auto op_screen = Xvfb::start(320, 240);
  ASSERT_TRUE(op_screen);
  Side host, op;
  ASSERT_NO_FATAL_FAILURE(connect(host, op, {"--clipboard"}, {"--clipboard"}, op_screen->display()));

  // Every pixel differs from its neighbours, alpha included.
  tav_engine::clipboard::Picture picture{37, 23, {}};
  for (uint32_t i = 0; i < picture.width * picture.height; ++i) {
    for (uint32_t c = 0; c < 4; ++c) picture.rgba.push_back(static_cast<uint8_t>(i * (c * 2 + 3) + c * 61));
  }
  auto png = tav_engine::clipboard::encode_png(picture);
  ASSERT_TRUE(png) << png.error();
  const auto png_file = host.data->path() / "copied.png";
  std::ofstream(png_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  auto copy = copy_file(display_->display(), png_file, "image/png");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(op.wait_for("буфер обмена: на другом компьютере скопировано: Image", 1, 60s))
      << op.output() << host.output();

  const std::string paste = "DISPLAY=" + op_screen->display() + " xclip -selection clipboard -o -t ";
  const std::string targets = clipboard_targets(op_screen->display(), "image/png");
  for (const char* t : {"image/png", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << "\n" << targets << op.output();
  const std::string pasted = run_capture(paste + "image/png 2>/dev/null");
  auto got = tav_engine::clipboard::decode_png(tav_engine::as_bytes(pasted));
  ASSERT_TRUE(got) << got.error() << "\n" << op.output() << host.output();
  EXPECT_EQ(got->width, picture.width);
  EXPECT_EQ(got->height, picture.height);
  EXPECT_TRUE(got->rgba == picture.rgba) << "the pixels changed on the way";
  EXPECT_TRUE(host.has("файл: запрошен «Снимок экрана.png»")) << host.output();
  const auto paths = tav_engine::clipboard::parse_uri_list(run_capture(paste + "text/uri-list 2>/dev/null"));
  ASSERT_EQ(paths.size(), 1u) << op.output();
  EXPECT_EQ(paths[0].filename(), "Снимок экрана.png");
  EXPECT_EQ(read_file(paths[0]), pasted);
}
