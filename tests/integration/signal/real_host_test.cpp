// tav-signal with the real host service (facade_driver host) and the real operator
// (session_driver), strangers each on an address of its own: a guesser that leaves the moment it
// hears its verdict is counted like one that stays, and a restarted server gives every host its own
// ID back and keeps its paused guessers paused.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "relay.h"
#include "support/facade_pair.h"
#include "support/plain_ws.h"
#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/signal/messages.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
namespace identity = tav_engine::identity;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPaused = "слишком много неверных кодов с вашего адреса";

std::string text_of(const sig::Sig& s) {
  return s.v.index() == std::variant_npos || std::holds_alternative<sig::Sig::Closed>(s.v)
             ? "(closed)"
             : sig::wire_text(sig::sig_json(s));
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

class RealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = Xvfb::start(640, 480);
    ASSERT_TRUE(display_);
  }

  // The host's program, reaching the server at `url`.
  void start_host(const std::string& url) {
    env_ = {{"TAV_SERVER", url}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display_->display()}};
    ASSERT_TRUE(tav_test::start_host(host_, env_)) << host_.output();
    id_ = host_.id();
  }

  // One try of the real operator with `code`, reaching the server at `url`: its output once ended.
  std::string operator_try(const std::string& url, const std::string& code) {
    auto e = env_;
    e["TAV_SERVER"] = url;
    TempDir data;
    return tav_test::operator_try(e, data.path(), id_, code);
  }

  std::string wrong_code() const { return host_.code() == "000000" ? "000001" : "000000"; }

  std::optional<Xvfb> display_;
  std::map<std::string, std::string> env_;
  FacadeHost host_;
  std::string id_;
};

}  // namespace

// The host is 150 ms from the server. A stranger that leaves the moment it hears its verdict (an
// old-way operator's program that ends its attempt when the host calls its code wrong, or a
// proving stranger that hangs up right after its MAC) is paused by its sixth try, as one that
// stays is: the host's verdict reaches the server after the stranger has gone, and still counts.
TEST_F(RealHost, AGuesserThatLeavesAtOnceIsPausedByItsSixthTry) {
  auto server = SignalServer::start();
  ASSERT_TRUE(server);
  const uint16_t port = port_of(server->ws_url());
  Relay far({.to_port = port, .delay = 150ms});
  start_host(far.url());
  ASSERT_FALSE(id_.empty()) << host_.output();
  const std::string code = host_.code();

  struct Case {
    const char* what;
    const char* ip;
    // One wrong try; the text of a refusal when the server refused it instead.
    std::function<std::string()> wrong_try;
  } cases[] = {
      {"old way, the operator's program ends its attempt at the verdict", "127.0.0.31",
       [&] {
         Relay old_way({.to_port = port, .from_ip = "127.0.0.31", .drop_share = true});
         const std::string out = operator_try(old_way.url(), wrong_code());
         return out.find(kPaused) != std::string::npos ? out : std::string();
       }},
      {"proof, the stranger hangs up right after its MAC", "127.0.0.32",
       [&] {
         sig::Sig s = knock(port, "127.0.0.32", id_, wrong_code(), Mac::HangUp);
         return std::holds_alternative<sig::Sig::Closed>(s.v) ? std::string() : text_of(s);
       }},
  };
  size_t wrong = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 5; ++i) {
      const std::string refused = c.wrong_try();
      ASSERT_EQ(refused, "") << "try " << i;
      ASSERT_TRUE(host_.wait_for("EVENT WrongCode", ++wrong, 60s)) << host_.output();
    }
    // The fifth verdict reaches the server after the stranger left: it pauses the stranger then.
    const std::string paused_line = fmt::format("неверные коды к {} с адреса {}: пауза", id_, c.ip);
    ASSERT_TRUE(wait_until([&] { return server->log().find(paused_line) != std::string::npos; }, 30s))
        << server->log();
    EXPECT_NE(c.wrong_try().find(kPaused), std::string::npos);
  }
  EXPECT_EQ(host_.code(), code) << host_.output();
  // The operator with the code gets in, from the host's own address.
  EXPECT_NE(operator_try(server->ws_url(), code).find("EVENT Started"), std::string::npos) << host_.output();
}

// tav-signal killed and started again with no options keeps its file where a service keeps its
// state: every host gets its own ID back, a stranger's key asking for a host's ID first is given
// another, and a paused address is still paused (within its first pause of 30 s).
TEST_F(RealHost, ARestartedServerKeepsIdsAndPauses) {
  TempDir home;
  SignalServer::Options o;
  o.own_file = false;
  o.env = {{"HOME", home.path().string()}, {"XDG_STATE_HOME", ""}, {"STATE_DIRECTORY", ""}};
  auto first = SignalServer::start(o);
  ASSERT_TRUE(first);
  const std::string url = first->ws_url();
  start_host(url);
  ASSERT_FALSE(id_.empty()) << host_.output();
  // A second host, at the protocol's level, with a key of its own.
  const auto other_key = identity::new_key(), stranger_key = identity::new_key();
  const std::string other_id = "202020202";
  auto register_at = [&](const std::string& server_url, const std::string& id,
                         const identity::SigningKey& key, const char* ip) {
    auto c = PlainClient::open(port_of(server_url), ip);
    if (!c) return std::string("(no connection)");
    auto ch = c->next(Clock::now() + 20s);
    if (!ch || !std::holds_alternative<sig::Sig::Challenge>(ch->v)) return std::string("(no challenge)");
    const std::string nonce = std::get<sig::Sig::Challenge>(ch->v).nonce;
    c->send(sig::register_msg(id, key.public_key().b64(),
                              identity::sig_b64(key, identity::register_text(nonce, id))));
    auto r = c->next(Clock::now() + 20s);
    auto* reg = r ? std::get_if<sig::Sig::Registered>(&r->v) : nullptr;
    return reg ? reg->id : text_of(r ? *r : sig::Sig{sig::Sig::Closed{}});
  };
  ASSERT_EQ(register_at(url, other_id, other_key, "127.0.0.41"), other_id);
  // A stranger guesses five times and is paused.
  for (int i = 0; i < 5; ++i) {
    sig::Sig s = knock(port_of(url), "127.0.0.42", id_, wrong_code(), Mac::Send);
    ASSERT_TRUE(std::holds_alternative<sig::Sig::WrongCode>(s.v)) << text_of(s);
  }
  ASSERT_NE(text_of(knock(port_of(url), "127.0.0.42", id_, wrong_code(), Mac::Send)).find(kPaused),
            std::string::npos);
  // What the server keeps is on its disk (the whole file or the journals beside it) before anyone
  // hears of it; then it is killed.
  const auto file = home.path() / ".local" / "state" / "tav-signal" / "bindings";
  const auto kept_text = [&] {
    std::string kept = read_file(file);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec))
      if (e.path().filename().string().starts_with("bindings.journal-")) kept += "\n" + read_file(e.path());
    return kept;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string kept = kept_text();
        return kept.find("b " + id_ + " ") != std::string::npos &&
               kept.find("b " + other_id + " ") != std::string::npos &&
               kept.find("\np ") != std::string::npos;  // the stranger's pause, by digests
      },
      20s))
      << kept_text();
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !first->running(); }, 20s));

  // Back, where the hosts cannot reach it yet: strangers' keys ask for their IDs first.
  auto second = SignalServer::start(o);
  ASSERT_TRUE(second);
  for (const std::string& id : {id_, other_id}) {
    const std::string got = register_at(second->ws_url(), id, stranger_key, "127.0.0.43");
    EXPECT_NE(got, id);
    EXPECT_EQ(got.size(), 9u) << got;
  }
  EXPECT_NE(
      text_of(knock(port_of(second->ws_url()), "127.0.0.42", id_, host_.code(), Mac::Send)).find(kPaused),
      std::string::npos);
  ASSERT_EQ(kill(second->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !second->running(); }, 20s));

  // Back where the hosts look for it: each is reached under its own ID again.
  const size_t ready = host_.count("EVENT Ready");
  SignalServer::Options same_place = o;
  same_place.args = {"--listen", "127.0.0.1:" + std::to_string(port_of(url))};
  auto third = SignalServer::start(same_place);
  ASSERT_TRUE(third);
  ASSERT_TRUE(host_.wait_for("EVENT Ready", ready + 1, 60s)) << host_.output();
  EXPECT_EQ(host_.id(), id_) << host_.output();
  EXPECT_EQ(register_at(third->ws_url(), other_id, other_key, "127.0.0.41"), other_id);
  // The operator with the code still gets in.
  EXPECT_NE(operator_try(third->ws_url(), host_.code()).find("EVENT Started"), std::string::npos)
      << host_.output();
}
