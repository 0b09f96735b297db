// The host's desk of code proofs on a clock of the test's own: a right proof is accepted with the
// host's own MAC, a wrong MAC is a wrong code of its source, while a bad share, a MAC that never
// comes or a try that gives way tested no code and ends void; the desk never holds more than its
// places, and frees one the server gave up.
#include <gtest/gtest.h>

#include <functional>

#include "knocks.h"
#include "tav_engine/common/base64.h"

using namespace tav_engine;
namespace sig = tav_engine::signal;
using identity::CodeProof;
using namespace std::chrono_literals;

namespace {

const Instant kT0 = Instant{} + 1000h;
const std::string kId = "123456789";

// An operator's try: its knock as the server passes it, and its side of the proof.
struct Try {
  sig::Sig::Knock knock;
  CodeProof proof;
};

Try knock(const std::string& sid, const std::string& code, const std::string& tag = "t1") {
  auto p = CodeProof::start(CodeProof::Role::Operator, code, kId, "nonce-" + sid);
  return {{sid, "nonce-" + sid, common::b64_encode(p->share()), tag}, std::move(*p)};
}

// The operator's MAC for the host's answer.
sig::Sig::KnockProof prove(Try& t, const common::Json& answer) {
  EXPECT_EQ(answer.value("t", ""), "knock_answer");
  EXPECT_TRUE(t.proof.finish(*common::b64_decode(answer.value("share", "")), t.knock.sid));
  return {t.knock.sid, common::b64_encode(t.proof.mac())};
}

}  // namespace

TEST(KnockDesk, RightAndWrongProofs) {
  KnockDesk desk(kId);
  Try good = knock("s1", "424242"), bad = knock("s2", "000000", "t2");
  auto good_mac = prove(good, desk.on_knock(good.knock, "424242", std::nullopt, kT0));
  auto bad_mac = prove(bad, desk.on_knock(bad.knock, "424242", std::nullopt, kT0));

  auto v = desk.on_proof(bad_mac);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->right);
  EXPECT_EQ(v->tag, "t2");
  EXPECT_TRUE(v->confirm.empty());

  v = desk.on_proof(good_mac);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->right);
  EXPECT_EQ(v->sid, "s1");
  EXPECT_TRUE(good.proof.check(*common::b64_decode(v->confirm)));  // the host knows the code too
  // A try is decided once; a MAC for a try not open here is nobody's business.
  EXPECT_FALSE(desk.on_proof(good_mac));
  EXPECT_FALSE(desk.on_proof({"s9", good_mac.mac}));
  EXPECT_TRUE(desk.verdicts(kT0 + 1h).empty());
}

TEST(KnockDesk, TriesWithoutAProofEndVoid) {
  KnockDesk desk(kId);
  Try slow = knock("s1", "1", "slow");
  desk.on_knock(slow.knock, "1", std::nullopt, kT0);
  sig::Sig::Knock garbage{"s2", "n", common::b64_encode(std::vector<uint8_t>(32, 0)), "garbage"};
  EXPECT_TRUE(desk.on_knock(garbage, "1", std::nullopt, kT0).is_null());  // the identity: no answer

  auto now = desk.verdicts(kT0);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].tag, "garbage");
  EXPECT_FALSE(now[0].right);
  EXPECT_FALSE(now[0].guess);
  EXPECT_EQ(desk.next_deadline(), kT0 + KnockDesk::kProofTime);
  EXPECT_TRUE(desk.verdicts(kT0 + KnockDesk::kProofTime - 1ms).empty());
  auto late = desk.verdicts(kT0 + KnockDesk::kProofTime);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].tag, "slow");
  EXPECT_FALSE(late[0].right);
  EXPECT_FALSE(late[0].guess);
  EXPECT_FALSE(desk.next_deadline());
}

// What the server and the application hear of each kind of verdict: only a wrong MAC is a wrong
// code; a void try tells the server that no code was tested.
TEST(KnockDesk, OnlyAWrongProofIsReportedAsAWrongCode) {
  struct Case {
    KnockDesk::Verdict v;
    std::string wire;
    bool wrong_code;
  } cases[] = {
      {{"s", true, true, "t", "C"}, R"({"confirm":"C","ok":true,"sid":"s","t":"tried"})", false},
      {{"s", false, true, "t", {}}, R"({"ok":false,"sid":"s","t":"tried"})", true},
      {{"s", false, false, "t", {}}, R"({"guess":false,"ok":false,"sid":"s","t":"tried"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto [tx, rx] = make_chan<std::string>();
    auto client = sig::SignalClient::to_queue(std::move(tx));
    std::vector<std::string> sources;
    report_verdicts({c.v}, client, [&](UiEvent e) {
      if (auto* w = std::get_if<UiEvent::WrongCode>(&e.v)) sources.push_back(w->source);
    });
    EXPECT_EQ(rx.try_recv().value_or(""), c.wire);
    EXPECT_EQ(sources, c.wrong_code ? std::vector<std::string>{"t"} : std::vector<std::string>{});
  }
}

// A full desk makes room. With a server that reports what it gave up this never happens; with an
// older one the source holding the most open tries here (stale ones the server dropped) gives way
// first, else the oldest try of all. The operator who knows the code still proves it either way.
TEST(KnockDesk, AFullDeskMakesRoomFromTheSourceHoldingTheMost) {
  struct Case {
    const char* what;
    std::string first_tag;  // the oldest try's source
    // The source of every later try, by its place.
    std::function<std::string(size_t)> tag;
    std::string gives_way;
  } cases[] = {
      {"one try per source", "first", [](size_t i) { return "stranger" + std::to_string(i); }, "first"},
      {"one source holds the most", "operator", [](size_t i) { return i % 2 ? "flood" : "other"; }, "flood"},
  };
  // Strangers never finish their tries: one share of theirs serves for all.
  const Try stranger = knock("x", "000000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KnockDesk desk(kId);
    Try first = knock("first", "424242", c.first_tag);
    auto first_answer = desk.on_knock(first.knock, "424242", std::nullopt, kT0);
    for (size_t i = 1; i < KnockDesk::kOpen; ++i) {
      sig::Sig::Knock k = stranger.knock;
      k.sid = "s" + std::to_string(i);
      k.tag = c.tag(i);
      ASSERT_TRUE(
          desk.on_knock(k, "424242", std::nullopt, kT0 + std::chrono::milliseconds(i)).contains("share"));
    }
    EXPECT_TRUE(desk.verdicts(kT0 + 1s).empty());
    Try newcomer = knock("new", "424242", "newcomer");
    auto mac = prove(newcomer, desk.on_knock(newcomer.knock, "424242", std::nullopt, kT0 + 1s));
    auto gone = desk.verdicts(kT0 + 1s);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].tag, c.gives_way);
    EXPECT_FALSE(gone[0].guess);
    if (c.gives_way != c.first_tag) {
      EXPECT_EQ(gone[0].sid, "s1");  // the oldest of that source
      auto v = desk.on_proof(prove(first, first_answer));
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->right);
    }
    auto v = desk.on_proof(mac);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->right);
  }
}

// A try the server gave up frees its place at once, with nothing to report: the server told its
// operator already. A MAC that still comes for it decides nothing.
TEST(KnockDesk, ATryTheServerGaveUpFreesItsPlace) {
  KnockDesk desk(kId);
  Try given_up = knock("s1", "424242", "a");
  auto answer = desk.on_knock(given_up.knock, "424242", std::nullopt, kT0);
  desk.gone({"s1"});
  desk.gone({"unknown"});
  EXPECT_FALSE(desk.next_deadline());
  EXPECT_FALSE(desk.on_proof(prove(given_up, answer)));
  EXPECT_TRUE(desk.verdicts(kT0 + 1h).empty());
}

// A busy host gives no share at all.
TEST(KnockDesk, BusyGivesNoShare) {
  KnockDesk desk(kId);
  auto more = knock("more", "1");
  EXPECT_EQ(desk.on_knock(more.knock, "1", sig::Busy::Session, kT0).value("busy", ""), "session");
  EXPECT_EQ(desk.on_knock(more.knock, "1", sig::Busy::Pairing, kT0).value("busy", ""), "pairing");
  EXPECT_FALSE(desk.next_deadline());
}
