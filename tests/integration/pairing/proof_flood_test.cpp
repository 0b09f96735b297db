// Strangers who know a host's ID, each from an address of its own, opening proofs of a code
// against the real signalling server and the real host service (facade_driver host): floods of
// thousands of addresses that never finish their proofs or finish them with a wrong code, and a
// burst of them while the operator's own proof is on its way. Only a wrong proof is a guess: the
// host keeps its code, and the operator who proves the code (session_driver), 200 ms from the
// server, gets in and is never taken for a guesser.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "delay_proxy.h"
#include "proving_strangers.h"
#include "served_host.h"
#include "support/facade_pair.h"
#include "support/process.h"
#include "support/signal_server.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
using Clock = std::chrono::steady_clock;
using Way = ProvingStrangers::Way;

namespace {

// The sanitizers make every step of the strangers, the server and the host several times slower:
// on a two-core machine the whole floods held the host's own steps for tens of seconds and starved
// the tests run beside them. There the floods run at a tenth of their size (the same paths, the
// same checks), and the release build runs them whole.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

class ProofFlood : public ServedHost {
 protected:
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
};

}  // namespace

// Thousands of addresses, each opening a try every 3 s (as often as the server lets one address
// try one host; 3,000 addresses make 1,000 tries a second), never finishing them or finishing them
// with a wrong code. The operator, 200 ms from the server, proves the code every 5 s and reaches
// the host's request on at least 95 % of its tries, each counted as it went. Nobody is taken for a
// guesser but the strangers with wrong proofs, and the host keeps its code.
TEST_F(ProofFlood, FloodsOfTriesKeepNoOperatorOut) {
  // From few networks, the strangers' own tries give way; from as many networks as addresses, the
  // places for tries carry the flood.
  struct Case {
    int addresses;
    int per_network;
    Way way;
  } cases[] = {
      {1000, 200, Way::NeverFinish},
      {3000, 1, Way::NeverFinish},
      {1000, 1, Way::WrongMac},
      {3000, 200, Way::WrongMac},
  };
  constexpr auto kPace = 3s;
  bool first = true;
  for (auto c : cases) {
    c.addresses /= kScale;
    c.per_network = std::max(1, c.per_network / kScale);
    const std::string what =
        fmt::format("{} addresses in {} /24s {}", c.addresses, c.addresses / c.per_network,
                    c.way == Way::NeverFinish ? "never finishing" : "with wrong proofs");
    SCOPED_TRACE(what);
    if (!std::exchange(first, false)) start();
    DelayProxy proxy(port_of(signal_->ws_url()), 200ms);
    const std::string far = fmt::format("ws://127.0.0.1:{}/ws", proxy.port());
    ProvingStrangers strangers(port_of(signal_->ws_url()), id_, addresses(c.addresses, 1, c.per_network),
                               c.way, kPace);
    const auto n = size_t(c.addresses);
    // The flood is going once every stranger has had a try answered: by the host's share, or by
    // what the server's rules give it instead (strangers of one /24 soon meet their network's
    // pause). However slow the machine, it gets there.
    for (auto until = Clock::now() + 300s; Clock::now() < until && strangers.answered() < n;)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(strangers.answered(), n) << "the strangers never got going\n" << strangers.summary();

    TempDir op_data;
    // The operator tries every 5 s, at least kTries times, and goes on until the flood has
    // answered as many of the strangers' tries as there are strangers while it tried: on a slower
    // machine that takes more of its tries, never fewer strangers.
    constexpr int kTries = 8, kMostTries = 60;
    int reached = 0, tries = 0;
    std::string failures, outputs;
    const size_t shares_before = strangers.count("host's share"), answers_before = strangers.answers(),
                 opened_before = strangers.tries();
    const auto t0 = Clock::now();
    size_t sessions = 0;
    for (int k = 0; k < kTries || (strangers.answers() - answers_before < n && k < kMostTries); ++k) {
      ++tries;
      std::this_thread::sleep_until(t0 + k * 5s);
      // Each try meets the host waiting, as an operator who comes when it likes would: after its last
      // session the host shows a new code and registers again.
      ASSERT_TRUE(host_.wait_for("EVENT Ready", sessions + 1, 60s)) << host_.output();
      const size_t requests_before = host_.count("EVENT Incoming");
      const std::string out = operator_try(op_data, far);
      outputs += out;
      const bool started = out.find("EVENT Started") != std::string::npos;
      sessions += started;
      if (host_.count("EVENT Incoming") > requests_before && started) {
        ++reached;
      } else {
        failures += fmt::format("try {}: {}", k, out);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t shares = strangers.count("host's share") - shares_before;
    const size_t answers = strangers.answers() - answers_before, opened = strangers.tries() - opened_before;
    size_t proofs_again = 0;
    for (size_t at = 0; (at = outputs.find("проверка кода не состоялась", at)) != std::string::npos; ++at)
      ++proofs_again;
    // Rates belong to the benchmark: here they are only what this machine reached.
    std::cout << fmt::format(
        "{}: the operator reached the request {}/{} in {:.0f} s, proving again {} times; meanwhile the "
        "strangers opened {:.0f} tries a second, {:.0f} were answered and the host gave {:.0f} shares a "
        "second; the strangers saw:\n{}",
        what, reached, tries, seconds, proofs_again, double(opened) / seconds, double(answers) / seconds,
        double(shares) / seconds, strangers.summary());
    EXPECT_GE(reached * 100, tries * 95) << failures << host_.output();
    // The flood was real while the operator tried: as many of the strangers' tries as there are
    // strangers were answered meanwhile.
    EXPECT_GE(answers, n) << strangers.summary();
    // The operator was never taken for a guesser, and never paused.
    EXPECT_EQ(outputs.find("неверный код"), std::string::npos) << outputs;
    EXPECT_EQ(outputs.find("слишком много неверных кодов"), std::string::npos) << outputs;
    // The host kept its code: it changed only after the operator's own sessions.
    EXPECT_LE(code_changes(), host_.count("EVENT Started")) << host_.output();
    EXPECT_FALSE(host_.has("код сменён")) << host_.output();
    EXPECT_EQ(host_.count("EVENT Paused"), 0u) << host_.output();
    EXPECT_EQ(strangers.count("PAIRED"), 0u) << strangers.summary();
    if (c.way == Way::NeverFinish) {
      // Nobody gave the strangers a pause: their tries reached the host while the operator tried.
      EXPECT_GT(shares, 0u) << strangers.summary();
      EXPECT_EQ(strangers.count("wrong code"), 0u) << strangers.summary();
      EXPECT_EQ(host_.count("EVENT WrongCode"), 0u);
    } else if (c.per_network == 1) {
      // Each stranger had its five wrong codes counted (most then in the first 15 s), then waited.
      EXPECT_GE(strangers.count("wrong code"), 4 * n) << strangers.summary();
      EXPECT_GE(
          strangers.count("refused: слишком много неверных кодов с вашего адреса для компьютера " + id_),
          n / 2)
          << strangers.summary();
    } else {
      // Strangers sharing a /24: once four of them guessed, the network counts together, and each
      // further one is held back by its first wrong code, told so for its network. Whether that
      // one code is told as wrong or already as the network's pause depends on when it came; over
      // all, the host tested about one code per stranger (the pauses double as they go on).
      EXPECT_GE(strangers.count("wrong code"), 1u) << strangers.summary();
      EXPECT_LT(strangers.count("host's share"), 2 * n) << strangers.summary();
      EXPECT_LT(strangers.count("wrong code"), 4 * n) << strangers.summary();
      EXPECT_GE(strangers.count("refused: слишком много неверных кодов из вашей сети для компьютера " + id_),
                n / 2)
          << strangers.summary();
    }
  }
}

// The operator is 200 ms from the server. The moment the host answers its proof, strangers from as
// many networks as the host has places for tries open theirs, one network each, so that the
// operator's try, the oldest, gives way before its MAC arrives: the operator's MAC waits on the
// way until it did (however long the burst takes on this machine), as from an operator that far
// away. That cost it nothing: it proves the code again on a new connection and gets in, and no
// wrong code was counted anywhere.
//
// The burst must fill every place the server has for tries at one host, which cannot be scaled
// down: it runs in the release build only, and the floods above take the same paths under the
// sanitizers.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(ProofFlood, AnOperatorPushedOutByABurstOfStrangersProvesAgainAndGetsIn) {
  const int burst_size = 4096;  // the server's places for tries at one host
  std::vector<PlainClient> burst;
  std::vector<tav_engine::common::Json> knocks;
  // They never finish: one share serves for all.
  auto proof = tav_engine::identity::CodeProof::start(tav_engine::identity::CodeProof::Role::Operator,
                                                      "999999", id_, "nonce");
  const auto knock = sig::connect_msg(id_, tav_engine::common::b64_encode(proof->share()));
  for (const auto& ip : addresses(burst_size, 1, 1)) {
    auto c = PlainClient::open(port_of(signal_->ws_url()), ip.c_str());
    ASSERT_TRUE(c) << ip;
    auto ch = c->next(Clock::now() + 20s);
    ASSERT_TRUE(ch && std::holds_alternative<sig::Sig::Challenge>(ch->v));
    knocks.push_back(knock);
    burst.push_back(std::move(*c));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool fire = false, voided = false;
  std::optional<DelayProxy> proxy;
  proxy.emplace(port_of(signal_->ws_url()), 200ms, [&](std::string_view bytes) {
    std::lock_guard lock(mu);
    if (bytes.find("knock_share") != std::string_view::npos && !fire) {
      fire = true;
      proxy->hold(true);
    } else if (bytes.find("knock_void") != std::string_view::npos) {
      voided = true;
      proxy->hold(false);
    }
    cv.notify_all();
  });
  std::thread firer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return fire; })) return;
    lock.unlock();
    for (size_t i = 0; i < burst.size(); ++i) burst[i].send(knocks[i]);
    // The server ends a try that waits too long for its MAC: the hold ends by then at the latest.
    lock.lock();
    cv.wait_for(lock, 120s, [&] { return voided; });
    proxy->hold(false);
  });

  TempDir op_data;
  const std::string out = operator_try(op_data, fmt::format("ws://127.0.0.1:{}/ws", proxy->port()));
  firer.join();
  EXPECT_NE(out.find("проверка кода не состоялась"), std::string::npos)
      << "the burst never pushed the operator's proof out: no attack was made\n"
      << out;
  EXPECT_NE(out.find("EVENT Started"), std::string::npos) << out << host_.output();
  EXPECT_EQ(out.find("неверный код"), std::string::npos) << out;
  EXPECT_EQ(host_.count("EVENT WrongCode"), 0u) << host_.output();
}
#endif
