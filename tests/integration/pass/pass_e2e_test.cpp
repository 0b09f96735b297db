// Operator passes end to end: tav-pass issues a pass with the project's master key; a host built
// with that key admits the operator who holds it, a host built with another master key refuses it,
// and with TAV_REQUIRE_PASS=1 on both sides nobody gets in without a valid pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Side : LoggedRun {};

class PassE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SignalServer::Options o;
    o.turn_secret = "pass-e2e";
    // Relays are not used (TAV_NO_TURN), but the server must name one.
    o.turn = "127.0.0.1:" + std::to_string(free_udp_port());
    signal_ = SignalServer::start(o);
    ASSERT_TRUE(signal_);
    display_ = Xvfb::start(640, 480);  // the host's screen
    ASSERT_TRUE(display_);
  }

  // Runs tav-pass to the end; its output is returned.
  std::string tav_pass(const std::vector<std::string>& args, int want_status = 0) {
    LoggedRun run;
    std::vector<std::string> argv = {TAV_PASS};
    argv.insert(argv.end(), args.begin(), args.end());
    run.proc = Process::start(argv, {}, run.out);
    EXPECT_TRUE(run.proc);
    if (!run.proc) return {};
    EXPECT_EQ(run.proc->wait(30s), std::optional<int>(want_status)) << run.output();
    return run.output();
  }

  // `require`: the TAV_REQUIRE_PASS of the side's program.
  void start(Side& side, const char* driver, const std::string& role, std::vector<std::string> extra,
             const char* require = "1") {
    std::vector<std::string> argv = {driver, role, host_id_, "--code", "111222"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    side.proc = Process::start(argv,
                               {{"TAV_DATA_DIR", side.data->path().string()},
                                {"TAV_SERVER", signal_->ws_url()},
                                {"TAV_NO_TURN", "1"},
                                {"TAV_REQUIRE_PASS", require},
                                {"DISPLAY", display_->display()}},
                               side.out);
    ASSERT_TRUE(side.proc);
  }

  std::string host_id_ = "123456789";
  std::optional<SignalServer> signal_;
  std::optional<Xvfb> display_;
};

using tav_test::file_mode;
using tav_test::read_file;

}  // namespace

TEST_F(PassE2E, AHostAdmitsAPassOfItsOwnMasterKeyOnly) {
  TempDir work;
  // The deployer keeps the master key private; the tool insists on it.
  const fs::path master = work.path() / "master.key";
  std::ofstream(master) << read_file(FIXTURE_MASTER_KEY);
  ::chmod(master.c_str(), 0600);

  // The pass goes straight into the operator's data folder, as the deployer would place it.
  const fs::path op_dir = work.path() / "operator-data";
  const std::string issued = tav_pass({"issue", "--master", master.string(), "--name", "Анна Смирнова",
                                       "--days", "2", "--out", op_dir.string()});
  EXPECT_NE(issued.find("Пропуск оператора «Анна Смирнова»"), std::string::npos) << issued;
  EXPECT_EQ(file_mode(op_dir / "operator.key"), 0600u);
  const std::string op_seed = read_file(op_dir / "operator.key"), master_seed = read_file(master);
  ASSERT_EQ(op_seed.size(), 44u);
  // Secrets are never shown.
  EXPECT_EQ(issued.find(op_seed), std::string::npos);
  EXPECT_EQ(issued.find(master_seed.substr(0, 43)), std::string::npos);
  // Issuing again into the same folder leaves the pass in place.
  tav_pass(
      {"issue", "--master", master.string(), "--name", "Другой", "--days", "2", "--out", op_dir.string()}, 1);
  EXPECT_EQ(read_file(op_dir / "operator.key"), op_seed);

  struct Case {
    const char* what;
    const char* host_driver;
    bool admitted;
  };
  const Case cases[] = {
      {"host built with the pass's master key", DRIVER_FIXTURE_MASTER, true},
      {"host built with another master key", DRIVER_OTHER_MASTER, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_id_ = "98765432" + std::to_string(n++);
    Side host, op;
    fs::copy(op_dir, op.data->path(), fs::copy_options::recursive);
    start(host, c.host_driver, "host", {"--approve", "yes"});
    ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 20s)) << host.output();
    // The operator's program is built with the pass's master key, so it loads the pass itself.
    start(op, DRIVER_FIXTURE_MASTER, "operator", {"--close-after-ms", "1000"});
    EXPECT_TRUE(op.proc->wait(60s).has_value()) << op.output();
    EXPECT_TRUE(host.proc->wait(60s).has_value()) << host.output();
    if (c.admitted) {
      EXPECT_TRUE(host.has("пропуск оператора «Анна Смирнова» проверен")) << host.output();
      EXPECT_TRUE(op.has("OUTCOME approved=1")) << op.output();
      EXPECT_TRUE(op.has("EVENT Started")) << op.output();
    } else {
      EXPECT_TRUE(host.has("пропуск оператора не принят: пропуск подписан не главным ключом проекта"))
          << host.output();
      EXPECT_TRUE(op.has("EVENT Ended компьютер не принял пропуск оператора")) << op.output();
      EXPECT_TRUE(op.has("OUTCOME approved=0")) << op.output();
      EXPECT_FALSE(op.has("EVENT Started")) << op.output();
    }
  }
}

// An operator whose pass does not work on its own computer connects without it (no pass is
// required there); its log says why, and the host that requires a pass logs that reason, not a
// damaged pass.
TEST_F(PassE2E, APassThatIsNotUsedIsNamedOnBothSides) {
  TempDir work;
  const fs::path master = work.path() / "master.key";
  std::ofstream(master) << read_file(FIXTURE_MASTER_KEY);
  ::chmod(master.c_str(), 0600);
  const fs::path op_dir = work.path() / "operator-data", other_dir = work.path() / "other";
  for (const auto& dir : {op_dir, other_dir})
    tav_pass({"issue", "--master", master.string(), "--name", "Анна Смирнова", "--days", "2", "--out",
              dir.string()});

  struct Case {
    const char* what;
    const char* op_driver;
    bool key_of_another_pass;
    std::string reason;
  };
  const Case cases[] = {
      {"operator.key of another pass", DRIVER_FIXTURE_MASTER, true, "ключ оператора не подходит к пропуску"},
      {"operator's program built with another master key", DRIVER_OTHER_MASTER, false,
       "пропуск подписан не главным ключом проекта"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_id_ = "87654321" + std::to_string(n++);
    Side host, op;
    fs::copy(op_dir, op.data->path(), fs::copy_options::recursive);
    if (c.key_of_another_pass)
      fs::copy_file(other_dir / "operator.key", op.data->path() / "operator.key",
                    fs::copy_options::overwrite_existing);
    start(host, DRIVER_FIXTURE_MASTER, "host", {"--approve", "yes"});
    ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 20s)) << host.output();
    start(op, c.op_driver, "operator", {"--close-after-ms", "1000"}, "0");
    EXPECT_TRUE(op.proc->wait(60s).has_value()) << op.output();
    EXPECT_TRUE(host.proc->wait(60s).has_value()) << host.output();
    EXPECT_TRUE(op.has("пропуск оператора не используется: " + c.reason)) << op.output();
    EXPECT_TRUE(host.has("пропуск оператора не принят: оператор без пропуска (у него: " + c.reason + ")"))
        << host.output();
    EXPECT_FALSE(host.has("пропуск повреждён")) << host.output();
    EXPECT_TRUE(op.has("OUTCOME approved=0")) << op.output();
  }
}
