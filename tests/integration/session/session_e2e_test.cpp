// Host and operator attempts in separate processes over loopback, through our signalling server
// and coturn.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;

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

  void start(Side& side, const std::string& role, std::vector<std::string> extra, bool no_turn) {
    std::vector<std::string> argv = {SESSION_DRIVER, role, host_id_, "--report", side.report().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"TAV_DATA_DIR", side.data->path().string()},
                                              {"TAV_SERVER", signal_->ws_url()},
                                              {"DISPLAY", display_->display()}};
    if (no_turn) env["TAV_NO_TURN"] = "1";
    side.proc = Process::start(argv, env, side.out);
    ASSERT_TRUE(side.proc);
  }

  // Waits until the host registered (its Ready event).
  void wait_ready(Side& host) { ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 10s)) << host.output(); }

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
  // The host's end reason. After a verdict the host waits 300 ms before it ends; the operator's
  // goodbye may arrive first and then names the end, as any reason set at once does.
  std::vector<const char*> host_end;
  const char* op_end;
  bool approved;
};

}  // namespace

TEST_F(SessionE2E, OutcomesOverDirectAndRelayedPaths) {
  const Case cases[] = {
      {"approved, direct",
       true,
       {"--code", "111222", "--approve", "yes"},
       {"--code", "111222", "--close-after-ms", "1500"},
       {"собеседник завершил сессию"},
       "оператор закрыл окно",
       true},
      {"approved, relayed",
       false,
       {"--code", "111222", "--approve", "yes"},
       {"--code", "111222", "--close-after-ms", "1500", "--relay-only"},
       {"собеседник завершил сессию"},
       "оператор закрыл окно",
       true},
      {"refused",
       true,
       {"--code", "111222", "--approve", "no"},
       {"--code", "111222"},
       {"отклонено", "собеседник завершил сессию"},
       "подключение отклонено",
       false},
      {"wrong code",
       true,
       {"--code", "111222"},
       {"--code", "999999"},
       {"неверный код", "собеседник завершил сессию"},
       "неверный код",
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
    finish(op);
    finish(host);
    EXPECT_TRUE(op.has(std::string("EVENT Ended ") + c.op_end)) << op.output();
    bool host_end_ok = false;
    for (const char* e : c.host_end) host_end_ok |= host.has(std::string("EVENT Ended ") + e);
    EXPECT_TRUE(host_end_ok) << host.output();
    if (std::string(c.name) == "wrong code") {
      EXPECT_TRUE(host.has("EVENT WrongCode")) << host.output();
    }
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
      ASSERT_TRUE(turn_->wait_log("peer usage: [^\n]*rb=[1-9]", 20s)) << turn_->log();
      const auto usage = turn_->peer_usage();
      EXPECT_GT(usage.from_peers, 1000u) << turn_->log();
      EXPECT_GT(usage.to_peers, 1000u) << turn_->log();
    }
  }
}

TEST_F(SessionE2E, LostOperatorEndsTheHostAsLost) {
  Side host, op;
  start(host, "host", {"--code", "111222", "--approve", "yes"}, true);
  wait_ready(host);
  start(op, "operator", {"--code", "111222"}, true);
  ASSERT_TRUE(op.wait_for("EVENT Started", 1, 10s)) << op.output();
  kill(op.proc->pid(), SIGKILL);
  finish(host);
  EXPECT_TRUE(host.has("EVENT Ended соединение потеряно")) << host.output();
  EXPECT_TRUE(host.has("OUTCOME approved=1 lost=1")) << host.output();
}
