// An operator floods the host with empty files of one name, host and operator in separate
// processes over loopback through our signalling server: the host's session keeps its pace (the
// operator goes on decoding pictures of the host's moving screen while the files arrive), the
// connection holds, and every file is saved under a name of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/coturn.h"
#include "support/driver_run.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// The operator's decoded-picture count ("PICTURES n", printed as it grows) when its `at`-th sent
// file was confirmed by the host, read in the order of the operator's own output.
uint64_t pictures_at(const std::string& out, size_t at) {
  std::istringstream in(out);
  uint64_t pictures = 0;
  size_t done = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PICTURES ")) pictures = std::stoull(line.substr(9));
    if (line.starts_with("TRANSFER Done") && ++done == at) return pictures;
  }
  return pictures;
}

}  // namespace

TEST(FileFloodE2E, SameNameFloodKeepsTheSessionGoingAndEveryFileArrives) {
  constexpr int N = 5000;
  auto turn = Coturn::start(CoturnOptions{.auth_secret = "flood-secret"});
  ASSERT_TRUE(turn);
  SignalServer::Options so;
  so.turn_secret = "flood-secret";
  so.turn = "127.0.0.1:" + std::to_string(turn->port());
  auto signal = SignalServer::start(so);
  ASSERT_TRUE(signal);
  auto display = Xvfb::start(640, 480);
  ASSERT_TRUE(display);
  auto screen = Process::start({TAV_DEMO_SCREEN}, {{"DISPLAY", display->display()}});  // pictures keep coming
  ASSERT_TRUE(screen);

  TempDir downloads, src;
  const auto file = src.path() / "same.txt";
  std::ofstream(file).close();
  DriverRun host, op;
  const std::map<std::string, std::string> env = {{"TAV_SERVER", signal->ws_url()},
                                                  {"DISPLAY", display->display()},
                                                  {"TAV_NO_TURN", "1"},
                                                  {"TAV_DOWNLOADS", downloads.path().string()}};
  host.start({SESSION_DRIVER, "host", "123456780", "--code", "333444", "--approve", "yes", "--report",
              host.report.string()},
             env);
  ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 60s)) << host.output();
  op.start({SESSION_DRIVER, "operator", "123456780", "--code", "333444", "--print-pictures", "--send-file",
            file.string(), "--send-repeat", std::to_string(N), "--close-when-sent", "--report",
            op.report.string()},
           env);
  ASSERT_TRUE(host.wait_for("TRANSFER Done", N, 300s)) << op.output() << host.output();
  EXPECT_FALSE(host.has("TRANSFER Failed")) << host.output();

  // The operator ends once the host confirmed every file; the connection held until then.
  ASSERT_TRUE(op.proc->wait(120s).has_value()) << op.output();
  ASSERT_TRUE(host.proc->wait(120s).has_value()) << host.output();
  EXPECT_TRUE(op.has("EVENT Ended оператор закрыл окно")) << op.output();
  EXPECT_TRUE(host.has("EVENT Ended отключено на том компьютере")) << host.output();
  EXPECT_TRUE(op.has("OUTCOME approved=1 lost=0")) << op.output();
  EXPECT_TRUE(host.has("RESULT ok")) << host.output();
  EXPECT_EQ(op.count("TRANSFER Done"), static_cast<size_t>(N)) << op.output();
  // While the host's session took the files, it went on sending pictures: the operator decoded
  // more of them between the host's confirmation of its thousandth file and of its last one.
  const std::string out = op.output();
  EXPECT_GT(pictures_at(out, N), pictures_at(out, 1000)) << "no picture decoded during the flood";

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(downloads.path()))
    names.insert(e.path().filename());
  EXPECT_EQ(names.size(), static_cast<size_t>(N));
  EXPECT_TRUE(names.contains("same.txt"));
  EXPECT_TRUE(names.contains("same (" + std::to_string(N - 1) + ").txt"));

  // The host's log names each file as it was saved, so that a line leads to its file.
  std::multiset<std::string> logged;
  std::istringstream log(host.output());
  const std::string mark = "файл: получен «";
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(mark);
    if (at == std::string::npos) continue;
    const auto from = at + mark.size();
    logged.insert(line.substr(from, line.find("»", from) - from));
  }
  EXPECT_EQ(logged, std::multiset<std::string>(names.begin(), names.end()));
}
