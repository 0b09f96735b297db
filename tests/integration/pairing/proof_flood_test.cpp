// Strangers who know a host's ID, each from an address of its own, opening proofs of a code
// against the real signalling server and the real host service (facade_driver host): proofs never
// finished, proofs finished with a wrong code, and a burst of them while the operator's own proof
// is on its way. Only a wrong proof is a guess: the host keeps its code, the operator who proves
// the code (session_driver) gets in and is never taken for a guesser.
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "delay_proxy.h"
#include "proving_strangers.h"
#include "support/facade_pair.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
using Clock = std::chrono::steady_clock;
using Way = ProvingStrangers::Way;

namespace {

std::vector<std::string> addresses(int n, int block) {
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) ips.push_back(fmt::format("127.{}.{}.{}", block, 1 + i / 200, 10 + i % 200));
  return ips;
}

class ProofFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    signal_ = SignalServer::start();
    ASSERT_TRUE(signal_);
    display_ = Xvfb::start(640, 480);
    ASSERT_TRUE(display_);
    env_ = {{"TAV_SERVER", signal_->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display_->display()}};
    ASSERT_TRUE(start_host(host_, env_)) << host_.output();
    id_ = host_.id();
  }

  // One try of the real operator with the host's code (through `server` when given): its output
  // once it has ended.
  std::string operator_try(const TempDir& op_data, const std::string& server = {}) {
    auto e = env_;
    if (!server.empty()) e["TAV_SERVER"] = server;
    return tav_test::operator_try(e, op_data.path(), id_, host_.code());
  }

  // How often the host's code changed.
  size_t code_changes() const {
    const std::string o = host_.output();
    const std::regex re("CODE ([0-9]{6})");
    std::string last;
    size_t n = 0;
    for (std::sregex_iterator it(o.begin(), o.end(), re), end; it != end; ++it) {
      if (!last.empty() && (*it)[1] != last) ++n;
      last = (*it)[1];
    }
    return n;
  }

  // A hundred strangers at it while the operator proves the code every 5 s.
  void flood(Way way) {
    ProvingStrangers strangers(port_of(signal_->ws_url()), id_, addresses(100, 0), way);
    for (auto until = Clock::now() + 30s; Clock::now() < until && strangers.count("host's share") < 100;)
      std::this_thread::sleep_for(100ms);
    ASSERT_GE(strangers.count("host's share"), 100u) << "the strangers never got going\n"
                                                     << strangers.summary();

    TempDir op_data;
    constexpr int kTries = 20;
    int reached = 0;
    std::string failures, outputs;
    const auto t0 = Clock::now();
    for (int k = 0; k < kTries; ++k) {
      std::this_thread::sleep_until(t0 + k * 5s);
      const size_t requests_before = host_.count("EVENT Incoming");
      const std::string out = operator_try(op_data);
      outputs += out;
      if (host_.count("EVENT Incoming") > requests_before && out.find("EVENT Started") != std::string::npos) {
        ++reached;
      } else {
        failures += fmt::format("try {}: {}", k, out);
      }
    }
    std::cout << fmt::format("100 strangers: the operator reached the request {}/{}; the strangers saw:\n{}",
                             reached, kTries, strangers.summary());
    EXPECT_GE(reached * 100, kTries * 95) << failures << host_.output();
    // The operator was never taken for a guesser, and never paused.
    EXPECT_EQ(outputs.find("неверный код"), std::string::npos) << outputs;
    EXPECT_EQ(outputs.find("слишком много неверных кодов"), std::string::npos) << outputs;
    // The host kept its code: it changed only after the operator's own sessions.
    EXPECT_LE(code_changes(), host_.count("EVENT Started")) << host_.output();
    EXPECT_FALSE(host_.has("код сменён")) << host_.output();
    EXPECT_EQ(host_.count("EVENT Paused"), 0u) << host_.output();
    EXPECT_EQ(strangers.count("PAIRED"), 0u) << strangers.summary();
    if (way == Way::NeverFinish) {
      EXPECT_EQ(strangers.count("wrong code"), 0u) << strangers.summary();
      EXPECT_EQ(host_.count("EVENT WrongCode"), 0u) << host_.output();
      EXPECT_GE(strangers.count("void"), 100u) << strangers.summary();
    } else {
      // The strangers share a /24: once four of them guessed, the network counts together, and each
      // further one is held back by its first wrong code. Within the flood's two minutes that lets
      // through at most seven codes from each of the first three (five, one after 30 s, one after
      // 90 s), one from each of the other 97, and the network's own seven.
      EXPECT_GE(strangers.count("wrong code"), 50u) << strangers.summary();
      EXPECT_LE(strangers.count("wrong code"), 3u * 7 + 97 + 7) << strangers.summary();
      EXPECT_GE(strangers.count("refused: слишком много неверных кодов из вашей сети для компьютера " + id_),
                100u)
          << strangers.summary();
    }
  }

  std::map<std::string, std::string> env_;
  std::optional<SignalServer> signal_;
  std::optional<Xvfb> display_;
  FacadeHost host_;
  std::string id_;
};

}  // namespace

TEST_F(ProofFlood, StrangersWhoNeverFinishTheirProofsCostNobodyAnything) {
  flood(Way::NeverFinish);
}

TEST_F(ProofFlood, StrangersWithWrongProofsArePausedAndTheOperatorIsNot) {
  flood(Way::WrongMac);
}

// The operator is 200 ms from the server. The moment the host answers its proof, 70 strangers
// open theirs: the operator's try gives way before its MAC arrives. That cost it nothing: it
// proves the code again on a new connection and gets in, and no wrong code was counted anywhere.
TEST_F(ProofFlood, AnOperatorPushedOutByABurstOfStrangersProvesAgainAndGetsIn) {
  constexpr int kBurst = 70;
  std::vector<PlainClient> burst;
  std::vector<tav_engine::common::Json> knocks;
  for (const auto& ip : addresses(kBurst, 1)) {
    auto c = PlainClient::open(port_of(signal_->ws_url()), ip.c_str());
    ASSERT_TRUE(c);
    auto ch = c->next(Clock::now() + 20s);
    ASSERT_TRUE(ch && std::holds_alternative<sig::Sig::Challenge>(ch->v));
    auto proof =
        tav_engine::identity::CodeProof::start(tav_engine::identity::CodeProof::Role::Operator, "999999", id_,
                                               std::get<sig::Sig::Challenge>(ch->v).nonce);
    knocks.push_back(sig::connect_msg(id_, tav_engine::common::b64_encode(proof->share())));
    burst.push_back(std::move(*c));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool fire = false;
  DelayProxy proxy(port_of(signal_->ws_url()), 200ms, [&](std::string_view bytes) {
    if (bytes.find("knock_share") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    fire = true;
    cv.notify_all();
  });
  std::thread firer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return fire; })) return;
    for (size_t i = 0; i < burst.size(); ++i) burst[i].send(knocks[i]);
  });

  TempDir op_data;
  const std::string out = operator_try(op_data, fmt::format("ws://127.0.0.1:{}/ws", proxy.port()));
  firer.join();
  EXPECT_NE(out.find("проверка кода не состоялась"), std::string::npos)
      << "the burst never pushed the operator's proof out: no attack was made\n"
      << out;
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output();
  EXPECT_EQ(out.find("неверный код"), std::string::npos) << out;
  EXPECT_EQ(host_.count("EVENT WrongCode"), 0u) << host_.output();
}
