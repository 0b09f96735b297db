// The host service and operator sessions end to end, in separate processes, through our
// signalling server and coturn, driven only through the façade.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/facade_host.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;

TEST(FacadeE2E, HostServiceServesOperatorsOneAfterAnother) {
  auto turn = Coturn::start(CoturnOptions{.auth_secret = "facade-secret"});
  ASSERT_TRUE(turn);
  SignalServer::Options so;
  so.turn_secret = "facade-secret";
  so.turn = "127.0.0.1:" + std::to_string(turn->port());
  auto signal = SignalServer::start(so);
  ASSERT_TRUE(signal);
  auto display = Xvfb::start(640, 480);
  ASSERT_TRUE(display);
  std::map<std::string, std::string> env = {
      {"TAV_SERVER", signal->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display->display()}};

  auto launch = [&](LoggedRun& p, std::vector<std::string> args) {
    auto e = env;
    e["TAV_DATA_DIR"] = p.data->path().string();
    args.insert(args.begin(), FACADE_DRIVER);
    p.proc = Process::start(args, e, p.out);
    ASSERT_TRUE(p.proc);
  };

  FacadeHost host;
  launch(host, {"host"});
  ASSERT_TRUE(host.wait_for("EVENT Ready")) << host.output();
  const std::string id = host.id();
  const std::string first_code = host.code();

  // An operator connects, is approved and closes: the host renews its code and waits again.
  LoggedRun op1;
  launch(op1, {"operator", id, first_code, "1500"});
  ASSERT_TRUE(op1.proc->wait(40s)) << op1.output();
  EXPECT_TRUE(op1.wait_for("EVENT Started")) << op1.output();
  EXPECT_TRUE(op1.wait_for("EVENT Ended оператор закрыл окно")) << op1.output();
  ASSERT_TRUE(host.wait_for("EVENT Ended", 1)) << host.output();
  ASSERT_TRUE(host.wait_for("EVENT Ready", 2)) << host.output();
  const std::string second_code = host.code();
  EXPECT_NE(second_code, first_code);

  // The old code no longer opens the computer: its proof fails before any pairing, so the host
  // goes on waiting as it was.
  LoggedRun op2;
  launch(op2, {"operator", id, first_code});
  ASSERT_TRUE(op2.proc->wait(40s)) << op2.output();
  EXPECT_TRUE(op2.wait_for("EVENT Ended неверный код")) << op2.output();
  EXPECT_TRUE(host.wait_for("EVENT WrongCode")) << host.output();
  EXPECT_EQ(host.count("EVENT Ready"), 2u) << host.output();

  // A connection that drops comes back without a new approval, with the same code.
  LoggedRun op3;
  launch(op3, {"operator", id, second_code});
  ASSERT_TRUE(op3.wait_for("EVENT Started")) << op3.output();
  const size_t incoming_before = host.count("EVENT Incoming");
  const size_t registered_before = host.count("зарегистрирован в справочной");
  kill(op3.proc->pid(), SIGKILL);
  ASSERT_TRUE(host.wait_for("EVENT Reconnecting")) << host.output();
  // The host waits for its operator again once its next attempt is registered.
  ASSERT_TRUE(host.wait_for("зарегистрирован в справочной", registered_before + 1)) << host.output();
  EXPECT_EQ(host.code(), second_code);
  LoggedRun op4;
  op4.data = std::move(op3.data);  // the same operator: the same key
  op4.out = op4.data->path() / "out4.txt";
  launch(op4, {"operator", id, second_code, "1000"});
  ASSERT_TRUE(op4.proc->wait(40s)) << op4.output();
  EXPECT_TRUE(op4.wait_for("EVENT Started")) << op4.output();
  EXPECT_EQ(host.count("EVENT Incoming"), incoming_before) << host.output();
  EXPECT_TRUE(host.wait_for("EVENT Started", 3)) << host.output();
}
