// The signalling hub on its own, its transport recorded: what counts as a guess and when, the
// order in which a proven operator and an old-way pairing meet at one host, the checks on what an
// operator asks for, one address's share of hosts, and the server's file across a restart.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "hub.h"
#include "support/process.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/signal/messages.h"

using namespace tav_signal;
using tav_engine::common::Json;
namespace sig = tav_engine::signal;
namespace identity = tav_engine::identity;

namespace {

const std::string kPaused = "слишком много неверных кодов с вашего адреса";

struct Io : HubIo {
  std::map<ConnId, std::vector<Json>> sent;
  std::set<ConnId> closed;
  void send_text(ConnId to, std::string text) override {
    sent[to].push_back(*tav_engine::common::json_parse(text));
  }
  void close(ConnId who) override { closed.insert(who); }
};

class HubTest : public ::testing::Test {
 public:
  HubTest() { settings_.bindings_file.clear(); }

  Hub& hub() {
    if (!hub_) hub_.emplace(settings_, io_);
    return *hub_;
  }
  ConnId open(const std::string& source) {
    const ConnId c = next_++;
    hub().opened(c, source);
    return c;
  }
  void send(ConnId c, const Json& msg) { hub().message(c, sig::wire_text(msg)); }
  // The messages `c` received since the last look.
  std::vector<Json> take(ConnId c) { return std::exchange(io_.sent[c], {}); }
  // The type of the last message `c` received ("" when none), and its text when it is an error.
  std::string last(ConnId c) {
    auto got = take(c);
    if (got.empty()) return "";
    const Json& m = got.back();
    return m.value("t", "") == "error" ? "error " + m.value("msg", "") : m.value("t", "");
  }

  ConnId host(const std::string& id, const identity::SigningKey& key,
              const std::string& source = "10.0.0.1") {
    const ConnId c = open(source);
    const std::string nonce = take(c).at(0).at("nonce");
    send(c, sig::register_msg(id, key.public_key().b64(),
                              identity::sig_b64(key, identity::register_text(nonce, id)), true));
    // A new ID is told once it is on the disk: the loop the server runs, for as long as it takes.
    for (int fd = hub().store_fd(); fd >= 0 && io_.sent[c].empty();) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) break;
      hub().store_synced();
    }
    return c;
  }
  // An operator asking `id` with a share of the proof; the sid of its try at the host.
  std::pair<ConnId, std::string> prover(ConnId host, const std::string& id, const std::string& source) {
    const ConnId op = open(source);
    take(op);
    send(op, sig::connect_msg(id, "c2hhcmU="));
    std::vector<Json> knocks;
    for (Json& m : take(host)) {
      if (m.value("t", "") == "knock_gone") {
        gone_.push_back(m.value("sid", ""));
      } else {
        knocks.push_back(std::move(m));
      }
    }
    EXPECT_EQ(knocks.size(), 1u) << (knocks.empty() ? "" : sig::wire_text(knocks[0]));
    return {op, knocks.empty() ? "" : knocks.back().value("sid", "")};
  }
  // An operator without a proof, paired at once; the pairing's sid.
  std::pair<ConnId, std::string> old_way(ConnId host, const std::string& id, const std::string& source) {
    const ConnId op = open(source);
    take(op);
    send(op, sig::connect_msg(id));
    auto got = take(op);
    take(host);
    EXPECT_EQ(got.size(), 1u);
    const std::string sid = got.empty() ? "" : got.back().value("sid", "");
    // The host takes the offer, as it does for anyone.
    send(host, sig::signal_msg(sid, {{"type", "answer"}, {"sdp", "v=0\r\n"}}));
    take(op);
    return {op, sid};
  }

  Settings settings_;
  Io io_;
  std::optional<Hub> hub_;
  ConnId next_ = 1;
  std::vector<std::string> gone_;  // tries the host was told the server gave up
};

}  // namespace

// Only a wrong MAC or a wrong code in the data channel is a guess, and it counts against its
// source whenever the host's verdict comes: while the try or pairing stands, or after the guesser
// hung up, said goodbye, or the pairing ended. A try that tested no code counts for nothing.
TEST_F(HubTest, EveryGuessCountsAndNothingElse) {
  const auto key = identity::new_key();
  const std::string id = "123123123";
  struct Case {
    const char* what;
    // One try from `src` at host `h`; the verdict the host sends comes after it.
    std::function<void(HubTest&, ConnId h, const std::string& src)> run;
    bool guess;
  } cases[] = {
      {"wrong MAC, the guesser stays",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.prover(h, id, src);
         t.send(op, sig::knock_proof_msg(sid, "bWFj"));
         t.send(h, sig::tried_msg(sid, false));
         EXPECT_EQ(t.last(op), "wrong_code");
       },
       true},
      {"wrong MAC, the guesser hung up before the verdict",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.prover(h, id, src);
         t.send(op, sig::knock_proof_msg(sid, "bWFj"));
         t.hub().closed(op);
         t.send(h, sig::tried_msg(sid, false));
       },
       true},
      {"old way, the guesser hung up before the verdict",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.old_way(h, id, src);
         t.hub().closed(op);
         t.send(h, sig::tried_msg(sid, false));
       },
       true},
      {"old way, the guesser said goodbye before the verdict",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.old_way(h, id, src);
         t.send(op, sig::bye_msg(sid, true));
         t.send(h, sig::tried_msg(sid, false));
       },
       true},
      {"old way, the host's attempt ended before its verdict came on its next connection",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.old_way(h, id, src);
         t.send(h, sig::bye_msg(sid, true));
         const ConnId again = t.host(id, key);
         t.send(again, sig::tried_msg(sid, false));
       },
       true},
      {"a MAC that never came (the host says so)",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.prover(h, id, src);
         Json void_try = sig::tried_msg(sid, false);
         void_try["guess"] = false;
         t.send(h, void_try);
         EXPECT_EQ(t.last(op), "knock_void");
         EXPECT_TRUE(t.io_.closed.contains(op));
       },
       false},
      {"a try that left without its MAC",
       [&](HubTest& t, ConnId h, const std::string& src) {
         auto [op, sid] = t.prover(h, id, src);
         t.hub().closed(op);
         t.send(h, sig::tried_msg(sid, false));  // the host's time-out, from a host that calls it wrong
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = fmt::format("10.1.{}.1", ++n);  // a network each: each case on its own
    ConnId h = host(id, key);
    take(h);
    for (int i = 0; i < 5; ++i) {
      c.run(*this, h, src);
      h = host(id, key);  // every attempt of the host registers anew
      take(h);
    }
    const ConnId next = open(src);
    take(next);
    send(next, sig::connect_msg(id, "c2hhcmU="));
    const std::string got = last(next);
    EXPECT_EQ(got.starts_with("error " + kPaused), c.guess) << got;
    // Nobody else is held back.
    take(h);
    auto [other, sid] = prover(h, id, fmt::format("10.2.0.{}", n));
    EXPECT_FALSE(sid.empty());
  }
}

// When every place for tries at a host is taken, one gives way: the oldest of the network holding
// the most, else the oldest of all. Its operator is told the try tested nothing and may try again,
// the host that its place is free, and it is never counted as a wrong code.
TEST_F(HubTest, ATryThatGivesWayComesFromTheNetworkHoldingTheMost) {
  const auto key = identity::new_key();
  const std::string id = "456456456";
  struct Case {
    const char* what;
    // The stranger's address for the n-th try.
    std::function<std::string(size_t n)> address;
    bool operator_gives_way;
  } cases[] = {
      // 200 addresses in each of a few dozen /24s: each of those holds more than the operator's.
      {"a flood from few networks", [](size_t n) { return fmt::format("10.3.{}.{}", n / 200, 1 + n % 200); },
       false},
      // One address per /24: the operator's try is the oldest of networks holding one each.
      {"a flood from many networks",
       [](size_t n) { return fmt::format("10.{}.{}.7", 100 + n / 250, n % 250); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConnId h = host(id, key);
    take(h);
    gone_.clear();
    auto [op, sid] = prover(h, id, "10.9.9.9");
    size_t n = 0;
    for (; n + 1 < Hub::kOpenTriesPerHost; ++n) prover(h, id, c.address(n));
    EXPECT_TRUE(gone_.empty());
    EXPECT_EQ(last(op), "");
    // A thousand more strangers' tries, as many as the places in every network.
    for (size_t more = n + 1000; n < more; ++n) prover(h, id, c.address(n));
    EXPECT_EQ(gone_.size(), 1000u);
    EXPECT_EQ(std::count(gone_.begin(), gone_.end(), sid), c.operator_gives_way ? 1 : 0);
    EXPECT_EQ(last(op), c.operator_gives_way ? "knock_void" : "");
    EXPECT_EQ(io_.closed.contains(op), c.operator_gives_way);
    hub().closed(h);
    for (ConnId o = h + 1; o < next_; ++o) hub().closed(o);
  }
}

// Between two of a host's attempts, operators wait for its next registration, one per address. A
// flood from a few networks that fills the line gives way to an operator from another network,
// whose proof reaches the host once it is back.
TEST_F(HubTest, AFloodWaitingForAHostGivesWayToAnotherNetwork) {
  const auto key = identity::new_key();
  const std::string id = "246246246";
  hub().closed(host(id, key));  // its attempt ended: it registers again in a moment
  auto wait = [&](const std::string& source) {
    const ConnId op = open(source);
    take(op);
    send(op, sig::connect_msg(id, "c2hhcmU="));
    return op;
  };
  std::vector<ConnId> flood;
  for (size_t n = 0; n < Hub::kOpenTriesPerHost; ++n)
    flood.push_back(wait(fmt::format("10.4.{}.{}", n / 250, 1 + n % 250)));
  EXPECT_EQ(last(wait("10.4.0.1")),
            "error компьютер " + id + " занят: к нему уже подключается другой оператор");
  const ConnId op = wait("10.9.9.9");
  EXPECT_EQ(last(op), "");
  size_t voided = 0;
  for (ConnId f : flood) voided += last(f) == "knock_void" && io_.closed.contains(f);
  EXPECT_EQ(voided, 1u);
  // A place left by a connection that closed is free again: nobody gives way for the next.
  const ConnId left = flood.back();
  hub().closed(left);
  flood.pop_back();
  const size_t closed = io_.closed.size();
  EXPECT_EQ(last(wait("10.4.99.1")), "");
  EXPECT_EQ(io_.closed.size(), closed);
  const ConnId h = host(id, key);
  for (const Json& m : take(h))
    if (m.value("t", "") == "knock") send(h, sig::knock_share_msg(m.value("sid", ""), "c2hhcmU="));
  EXPECT_EQ(last(op), "knock_share");
}

// A try that gives way, however often, leaves its operator's address unpaused. Here the operator
// shares its /24 with a stranger, so that its network holds the most and its try, the older, goes.
TEST_F(HubTest, ATryThatGivesWayIsNoGuess) {
  const auto key = identity::new_key();
  const std::string id = "456456456";
  const ConnId h = host(id, key);
  take(h);
  size_t n = 0;
  auto elsewhere = [&] {
    const size_t i = n++;
    return fmt::format("10.{}.{}.7", 100 + i / 250, i % 250);
  };
  while (n + 2 < Hub::kOpenTriesPerHost) prover(h, id, elsewhere());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto [op, sid] = prover(h, id, "10.9.9.9");
    prover(h, id, fmt::format("10.9.9.{}", 100 + round));
    EXPECT_EQ(last(op), "");
    prover(h, id, elsewhere());
    EXPECT_EQ(last(op), "knock_void");
    hub().closed(op);
  }
  auto [op, sid] = prover(h, id, "10.9.9.9");
  EXPECT_FALSE(sid.empty()) << "the operator's address was paused";
}

// Addresses of one network that guess at a host are paused together, and told so; an address of
// that network that never guessed there reaches the host.
TEST_F(HubTest, ANetworkOfGuessersIsToldItIsPausedAndItsOthersGetIn) {
  const auto key = identity::new_key();
  const std::string id = "135135135";
  const ConnId h = host(id, key);
  take(h);
  auto guess = [&](const std::string& src) {
    auto [op, sid] = prover(h, id, src);
    send(op, sig::knock_proof_msg(sid, "bWFj"));
    take(h);
    send(h, sig::tried_msg(sid, false));
    EXPECT_EQ(last(op), "wrong_code");
  };
  for (int a = 1; a <= 4; ++a)
    for (int i = 0; i < 5; ++i) guess(fmt::format("10.5.0.{}", a));
  guess("10.5.0.77");  // a fresh address of the paused network: its first wrong code holds it
  for (const std::string src : {"10.5.0.77", "10.5.0.1"}) {
    SCOPED_TRACE(src);
    const ConnId op = open(src);
    take(op);
    send(op, sig::connect_msg(id, "c2hhcmU="));
    EXPECT_TRUE(
        last(op).starts_with("error слишком много неверных кодов из вашей сети для компьютера " + id));
  }
  auto [other, sid] = prover(h, id, "10.5.0.78");
  EXPECT_FALSE(sid.empty()) << "an address that never guessed was held back";
}

// A proof that succeeds while a stranger's old-way pairing lands at the same host (the host
// decided it before it heard of that pairing): the stranger's pairing is ended at once, and the
// proven operator is paired with the host's next registration, whichever came first.
TEST_F(HubTest, AProvenOperatorEndsAPairingThatShowedNoCode) {
  const auto key = identity::new_key();
  const std::string id = "789789789";
  for (bool stranger_showed_code : {false, true}) {
    SCOPED_TRACE(stranger_showed_code ? "the stranger showed the right code" : "no code shown");
    const ConnId h = host(id, key);
    take(h);
    auto [op, try_sid] = prover(h, id, "10.4.0.1");
    send(op, sig::knock_proof_msg(try_sid, "bWFj"));
    take(h);
    auto [stranger, sid] = old_way(h, id, "10.4.0.2");
    ASSERT_FALSE(sid.empty());
    if (stranger_showed_code) send(h, sig::tried_msg(sid, true));
    send(h, sig::tried_msg(try_sid, true, "Y29uZmlybQ=="));
    if (stranger_showed_code) {
      // A pairing whose operator showed the code stands; the host itself decides what yields.
      EXPECT_EQ(last(stranger), "");
      EXPECT_EQ(last(h), "");
      send(h, sig::bye_msg(sid, true));
      take(stranger);
    } else {
      for (ConnId c : {stranger, h}) {
        auto got = take(c);
        ASSERT_EQ(got.size(), 1u) << c;
        EXPECT_EQ(got[0].value("t", ""), "bye");
        EXPECT_EQ(got[0].value("sid", ""), sid);
      }
    }
    hub().closed(h);
    const ConnId again = host(id, key);
    auto got = take(again);
    ASSERT_EQ(got.size(), 2u);  // "registered", then the proven operator's session
    EXPECT_EQ(got[1].value("sid", ""), try_sid);
    EXPECT_EQ(take(op).back().value("confirm", ""), "Y29uZmlybQ==");
    hub().closed(op);
    hub().closed(again);
    hub().closed(stranger);
  }
}

// When the host's connection ends, the tries open at it tested nothing: their operators are told
// so and prove again, never that the host is busy.
TEST_F(HubTest, TriesAtAHostThatLeftEndVoid) {
  const auto key = identity::new_key();
  const std::string id = "135135135";
  const ConnId h = host(id, key);
  take(h);
  auto [waiting, sid] = prover(h, id, "10.8.0.1");
  auto [proven, proven_sid] = prover(h, id, "10.8.0.2");
  send(proven, sig::knock_proof_msg(proven_sid, "bWFj"));
  hub().closed(h);
  for (ConnId op : {waiting, proven}) {
    EXPECT_EQ(last(op), "knock_void");
    EXPECT_TRUE(io_.closed.contains(op));
  }
}

// "connect" checks its ID as "register" does, and no refusal repeats what was sent.
TEST_F(HubTest, ConnectChecksItsId) {
  for (const std::string& bad :
       {std::string(100'000, '7'), std::string("1 2"), std::string("<b>x</b>"), std::string("")}) {
    const ConnId op = open("10.5.0.1");
    take(op);
    send(op, sig::connect_msg(bad));
    auto got = take(op);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("msg", ""), "неверный ID компьютера");
  }
}

// One address registers no more than its share of hosts at once, and binds no more than its share
// of new IDs; hosts from other addresses are not held back, and a host registering again in place
// of its waiting connection takes no second place.
TEST_F(HubTest, OneAddressTakesItsShareOfHosts) {
  settings_.hosts_per_address = 3;
  settings_.new_ids_per_address = 4;
  const auto key = identity::new_key();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(last(host(fmt::format("30000000{}", i), key, "10.6.0.1")));
  EXPECT_EQ(got[2], "registered");
  EXPECT_EQ(got[3], "error слишком много компьютеров с вашего адреса: не больше 3 одновременно");
  EXPECT_EQ(last(host("300000001", key, "10.6.0.1")), "registered");
  EXPECT_EQ(last(host("300000009", key, "10.6.0.2")), "registered");
  // New IDs: the first address's fourth is bound once it has a place, its fifth waits.
  hub().closed(1);
  EXPECT_EQ(last(host("300000003", key, "10.6.0.1")), "registered");
  hub().closed(3);
  EXPECT_TRUE(last(host("300000005", key, "10.6.0.1"))
                  .starts_with("error слишком много новых компьютеров с вашего адреса: повторите через"));
}

// Bindings and paused sources outlive a restart in the server's file; a file that does not read
// cleanly is moved aside, and what could be read of it stays.
TEST_F(HubTest, TheServersFileKeepsBindingsAndPauses) {
  tav_test::TempDir dir;
  settings_.bindings_file = (dir.path() / "state" / "bindings").string();
  const auto owner = identity::new_key(), stranger = identity::new_key();
  const std::string id = "246824682";
  {
    ASSERT_TRUE(hub().open_store());
    const ConnId h = host(id, owner);
    ASSERT_EQ(last(h), "registered");
    for (int i = 0; i < 5; ++i) {
      auto [op, sid] = prover(h, id, "10.7.0.1");
      send(op, sig::knock_proof_msg(sid, "bWFj"));
      take(h);
      send(h, sig::tried_msg(sid, false));
    }
    hub().flush();
  }
  // A second server may not use the same file.
  Io other_io;
  Hub other(settings_, other_io);
  EXPECT_FALSE(other.open_store());

  const std::string text = *tav_engine::common::read_whole(settings_.bindings_file);
  std::ofstream(settings_.bindings_file, std::ios::app) << "b 1 2\n";
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged file" : "the file written anew");
    hub_.reset();
    ASSERT_TRUE(hub().open_store());
    const ConnId first = host(id, stranger, "10.7.0.9");
    auto got = take(first);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("t", ""), "registered");
    EXPECT_NE(got[0].value("id", ""), id);
    EXPECT_EQ(last(host(id, owner)), "registered");
    const ConnId op = open("10.7.0.1");
    take(op);
    send(op, sig::connect_msg(id, "c2hhcmU="));
    EXPECT_TRUE(last(op).starts_with("error " + kPaused));
    hub().flush();
  }
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "state"))
    if (e.path().filename().string().starts_with("bindings.damaged-")) {
      ++aside;
      const std::string kept = *tav_engine::common::read_whole(e.path());
      EXPECT_EQ(kept, text + "b 1 2\n");
    }
  EXPECT_EQ(aside, 1u);
}
