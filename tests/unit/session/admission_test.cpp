// The host's admission of an operator: hellos, access codes, the remembered operator and the
// pass requirement, on a real connection object that has negotiated with the operator's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "peer.h"
#include "support/process_screen.h"
#include "support/ui_names.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/identity/keys.h"

using namespace tav_engine;
using namespace std::chrono_literals;

namespace {

struct HostUnderTest {
  Args args = base_args(false);
  std::vector<std::string> seen;  // names of the UiEvents the host reported
  std::optional<UdpSocket> socket;
  std::optional<tav_rtc::Rtc> op_rtc;
  identity::SigningKey op_key = identity::new_key();
  std::unique_ptr<Peer> host;

  // adjust runs after the default code and ui are set, so a case can replace either, as the
  // clipboard test replaces ui.
  explicit HostUnderTest(std::function<void(Args&)> adjust = {}) {
    args.code = "123456";
    args.ui = [this](UiEvent e) { seen.push_back(tav_test::ui_event_name(e)); };
    if (adjust) adjust(args);
    auto now = std::chrono::steady_clock::now();
    op_rtc.emplace(std::move(*tav_rtc::Rtc::create({}, now)));
    auto host_rtc = tav_rtc::Rtc::create({}, now);
    auto offer = op_rtc->create_offer(tav_rtc::default_offer_spec());
    EXPECT_TRUE(host_rtc->accept_offer(offer->sdp));
    socket.emplace(std::move(*UdpSocket::bind_any()));
    auto [tx, rx] = make_chan<Ev>();
    // The session ID "s1" given to the Peer must match the one hello() signs in its binding, or
    // every hello would fail the check.
    host = std::make_unique<Peer>(PeerInit{args,
                                           "s1",
                                           "оператор",
                                           now,
                                           std::move(*host_rtc),
                                           signal::SignalClient::to_queue({}),
                                           *socket,
                                           {},
                                           std::nullopt,
                                           identity::new_key(),
                                           std::nullopt,
                                           tx});
  }

  // Signs the binding of "s1", the operator's fingerprint and the host's fingerprint with `key`.
  // The empty cert means the hello carries no pass. `extra` is merged last, so it can add fields
  // such as pass_problem or overwrite the defaults.
  Bytes hello(const identity::SigningKey& key, const common::Json& extra = common::Json::object()) {
    auto fp_op = op_rtc->fingerprints().local.digest;
    auto fp_host = host->rtc.fingerprints().local.digest;
    auto b = identity::binding("s1", fp_op, fp_host);
    common::Json j = {{"cert", ""},
                      {"device", "ноутбук"},
                      {"key", key.public_key().b64()},
                      {"sig", identity::sig_b64(key, *b)}};
    j.update(extra);
    return make_msg(MsgTag::OperatorHello, as_bytes(common::json_dump(j)));
  }
  void send(const Bytes& msg) { host->on_message(0, msg); }
  void code(const std::string& c) { send(make_msg(MsgTag::AccessCode, as_bytes(c))); }
  // Runs the ending check at the largest time value and then stops it, giving the reason the host
  // decided to end for, or nullopt while the host has not ended, as the admitted cases expect.
  std::optional<std::string> end_reason() {
    host->ending.check(UINT64_MAX);
    return host->ending.stop();
  }
};

}  // namespace

// Covers both orders: a code that arrives before any hello ends the attempt without a pass,
// reports no event, and the later hello changes nothing.
TEST(Admission, HelloAndCodeInEitherOrder) {
  struct Case {
    const char* name;
    bool hello_first;
    const char* code;
    std::vector<std::string> events;
    std::optional<std::string> end;
  } cases[] = {
      {"hello, then the right code", true, "123456", {"Incoming"}, std::nullopt},
      {"hello, then a wrong code", true, "654321", {"WrongCode"}, "неверный код"},
      {"the code before any hello", false, "123456", {}, "подключались без пропуска оператора"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostUnderTest h;
    if (c.hello_first) h.send(h.hello(h.op_key));
    h.code(c.code);
    if (!c.hello_first) h.send(h.hello(h.op_key));
    EXPECT_EQ(h.seen, c.events);
    EXPECT_EQ(h.end_reason(), c.end);
  }
}

TEST(Admission, HelloSignedOverAnotherConnectionIsRejected) {
  HostUnderTest h;
  auto other = identity::new_key();
  // Same text, signature of another key: the binding check must fail.
  auto forged = h.hello(other);
  // subspan(1) skips the message's leading tag byte so the JSON payload can be parsed. Swapping in
  // op_key's public key leaves a signature made by `other`.
  auto j = *common::json_parse(as_text(std::span(forged).subspan(1)));
  j["key"] = h.op_key.public_key().b64();
  h.send(make_msg(MsgTag::OperatorHello, as_bytes(common::json_dump(j))));
  EXPECT_FALSE(h.host->hello_ok);
  EXPECT_EQ(h.end_reason(), "пропуск оператора не прошёл проверку");
}

TEST(Admission, RememberedOperatorComesBackWithoutAsking) {
  struct Case {
    const char* name;
    std::chrono::seconds left;  // of the remembered operator's window
    bool same_key;
    std::vector<std::string> events;
  } cases[] = {
      {"inside its window", 30s, true, {"Started"}},
      {"window over", -1s, true, {"Incoming"}},
      {"another operator", 30s, false, {"Incoming"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remembered_key = identity::new_key();
    HostUnderTest h([&](Args& a) {
      // The deadline is now plus `left`, so -1s places it already in the past and the window is
      // over.
      a.remembered = Remembered{remembered_key.public_key().bytes, std::chrono::steady_clock::now() + c.left};
    });
    h.send(h.hello(c.same_key ? remembered_key : h.op_key));
    h.code("123456");
    EXPECT_EQ(h.seen, c.events);
    // Only an operator let in without asking counts as approved at this point. An Incoming still
    // waits for the user's answer.
    EXPECT_EQ(h.host->approved, c.events == std::vector<std::string>{"Started"});
  }
}

// Only the exact value "1" demands a pass. These hellos carry an empty cert, so they are rejected
// in that case alone. The values "true" and "1 " do not count.
TEST(Admission, PassRequirementOnlyForExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool accepted;
  } cases[] = {{nullptr, true}, {"0", true}, {"true", true}, {"1 ", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The conditional expression picks setenv or unsetenv for each case, including the unset one.
    c.value ? setenv("TAV_REQUIRE_PASS", c.value, 1) : unsetenv("TAV_REQUIRE_PASS");
    HostUnderTest h;
    h.send(h.hello(h.op_key));
    EXPECT_EQ(h.host->hello_ok, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(h.end_reason(), "пропуск оператора не прошёл проверку");
    }
  }
  // Clears the variable so the last case's "1" cannot affect later tests in the same process.
  unsetenv("TAV_REQUIRE_PASS");
}

// An operator without a pass is logged as that, with what its program says of its own pass (a
// peer's text: cleaned and cut); never as a damaged pass.
TEST(Admission, TheLogNamesWhyAnOperatorCameWithoutAPass) {
  struct Case {
    const char* required;  // TAV_REQUIRE_PASS
    common::Json extra;
    std::string line;
  };
  // Shows the cut: a 300-character pass_problem is logged as its first 80 characters. The newline
  // and \x01 are dropped rather than replaced, and a non-string pass_problem (5) is left out of
  // the line.
  const std::string long_text(300, 'x');
  const Case cases[] = {
      {"1", common::Json::object(), "пропуск оператора не принят: оператор без пропуска"},
      {"1",
       {{"pass_problem", "срок пропуска «Анна» истёк"}},
       "пропуск оператора не принят: оператор без пропуска (у него: срок пропуска «Анна» истёк)"},
      {"1",
       {{"pass_problem", "ключ\nоператора\x01 не подходит"}},
       "пропуск оператора не принят: оператор без пропуска (у него: ключоператора не подходит)"},
      {"1",
       {{"pass_problem", long_text}},
       "пропуск оператора не принят: оператор без пропуска (у него: " + std::string(80, 'x') + ")"},
      {"1", {{"pass_problem", 5}}, "пропуск оператора не принят: оператор без пропуска"},
      {"0",
       {{"pass_problem", "пропуск подписан не главным ключом проекта"}},
       "оператор без пропуска (у него: пропуск подписан не главным ключом проекта), подпись соединения "
       "проверена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    setenv("TAV_REQUIRE_PASS", c.required, 1);
    std::vector<std::string> lines;
    // The sink captures `lines` by reference. Resetting it at 707, before `lines` goes out of
    // scope, keeps later diagnostics from writing into a destroyed vector.
    common::set_diag_sink([&](std::string_view l) { lines.emplace_back(l); });
    HostUnderTest h;
    h.send(h.hello(h.op_key, c.extra));
    common::set_diag_sink({});
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
  }
  unsetenv("TAV_REQUIRE_PASS");
}

TEST(Admission, TheCodeShownIsTheCodeChecked) {
  // One cell shared by both hosts. Setting it after the first Peer is built shows the host reads
  // the cell's current value when the code arrives, not a copy taken at start.
  auto live = std::make_shared<CodeCell>("123456");
  HostUnderTest h([&](Args& a) { a.live_code = live; });
  live->set("777777");  // renewed while the attempt waits
  h.send(h.hello(h.op_key));
  h.code("777777");
  EXPECT_EQ(h.seen, std::vector<std::string>{"Incoming"});

  // The second host shares the same cell, which now holds 777777, so the code it started from
  // counts as wrong.
  HostUnderTest old([&](Args& a) { a.live_code = live; });
  old.send(old.hello(old.op_key));
  old.code("123456");
  EXPECT_EQ(old.seen, std::vector<std::string>{"WrongCode"});
}

TEST(Admission, ApprovalAndRefusal) {
  HostUnderTest yes, no;
  for (auto* h : {&yes, &no}) {
    h->send(h->hello(h->op_key));
    h->code("123456");
  }
  yes.host->approve(true);
  no.host->approve(false);
  EXPECT_TRUE(yes.host->approved && yes.host->started);
  EXPECT_EQ(yes.seen.back(), "Started");
  EXPECT_FALSE(no.host->approved);
  EXPECT_EQ(no.end_reason(), "отклонено");
  // A second code after admission is ignored.
  yes.code("000000");
  EXPECT_EQ(yes.seen.back(), "Started");
}

// The clipboard keeps its X connection for the life of the process, so its screen does too.
const tav_test::ProcessScreen& g_screen = tav_test::use_process_screen();

// The host's user takes a started session to share the clipboard from then on: by the time the
// start is reported, the watcher has taken its baseline, so a copy made right after it goes out.
TEST(Admission, TheClipboardIsWatchedOnceTheStartIsReported) {
  // Set only after construction. The ui lambda installed in adjust runs during the constructor,
  // before `h` exists, but Started comes only after approve(), by which time self points at h.
  HostUnderTest* self = nullptr;
  std::optional<bool> watched_at_start;
  HostUnderTest h([&](Args& a) {
    a.clipboard_allowed = true;
    // Replacing ui means h.seen stays empty here, and only watched_at_start records anything.
    a.ui = [&](UiEvent e) {
      if (std::holds_alternative<UiEvent::Started>(e.v)) watched_at_start = self->host->clipboard.has_value();
    };
  });
  self = &h;
  h.send(h.hello(h.op_key));
  h.code("123456");
  h.host->approve(true);
  EXPECT_EQ(watched_at_start, true);
}

TEST(Admission, TimeLimitsOfTheRequestAndTheCode) {
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool asked;                  // the user is being asked
    std::chrono::seconds since;  // since the request (asked) or the connection (not asked)
    std::optional<std::string> end;
  } cases[] = {
      {"request just under a minute", true, 59s, std::nullopt},
      {"request over a minute", true, 61s, "никто не ответил за 60 с — отклонено"},
      {"no code for 14 s", false, 14s, std::nullopt},
      {"no code for 16 s", false, 16s, "код не пришёл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostUnderTest h;
    // For asked cases the connection is only 1s old, so only the request timer can fire. For the
    // others connected_at alone is moved back: 14s passes and 16s ends with "код не пришёл", so
    // the code limit lies between them.
    h.host->connected_at = steady_clock::now() - (c.asked ? 1s : c.since);
    if (c.asked) h.host->waiting_since = steady_clock::now() - c.since;
    h.host->check_timeouts();
    EXPECT_EQ(h.end_reason(), c.end);
    // Only the missing-code timeout marks the host as lost. A request nobody answered ends without
    // it.
    EXPECT_EQ(h.host->lost, !c.asked && c.end.has_value());
  }
}
