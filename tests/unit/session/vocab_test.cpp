/*
 * Tests the session vocabulary. It checks how base_args reads TAV_SERVER and TAV_NO_TURN and what
 * it defaults to for each role, and that deadline_after and deadline_after_us saturate instead of
 * overflowing. It also checks which stop reason Ending keeps across stop_now, end_soon, check and
 * peer_ended, and pins the size and index order of the event variants. The environment test sets
 * process-wide variables, so it clears both before checking the defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tav_engine/session/args.h"
#include "tav_engine/session/ending.h"
#include "tav_engine/session/ev.h"

using namespace tav_engine;

TEST(BaseArgs, EnvironmentRules) {
  struct Case {
    const char* server;  // nullptr = unset
    const char* no_turn;
    std::string want_server;
    bool want_no_turn;
  } cases[] = {
      {nullptr, nullptr, BUILTIN_SERVER, false},
      {"ws://127.0.0.1:1/ws", "", "ws://127.0.0.1:1/ws", true},  // empty TAV_NO_TURN counts
      {"\xff\xfe", "1", BUILTIN_SERVER, true},                   // not valid Unicode: built-in URL
      {"", "\xff", "", false},                                   // TAV_NO_TURN not valid Unicode
  };
  for (const auto& c : cases) {
    // A null pointer means unset, so the case removes the variable rather than inheriting the
    // previous case's value; setenv's third argument 1 overwrites.
    c.server ? setenv("TAV_SERVER", c.server, 1) : unsetenv("TAV_SERVER");
    c.no_turn ? setenv("TAV_NO_TURN", c.no_turn, 1) : unsetenv("TAV_NO_TURN");
    Args a = base_args(false);
    EXPECT_EQ(a.server, c.want_server);
    EXPECT_EQ(a.no_turn, c.want_no_turn);
  }
  // Both variables are cleared so the default checks below and later tests see them unset.
  unsetenv("TAV_SERVER");
  unsetenv("TAV_NO_TURN");
  EXPECT_EQ(base_args(true).time_limit, 20u);
  EXPECT_TRUE(base_args(true).operator_role);
  EXPECT_EQ(base_args(false).time_limit, 300u);
  EXPECT_EQ(base_args(false).cc, Cc::Own);
  EXPECT_EQ(base_args(false).max_bitrate, 6'000'000u);
}

TEST(Deadlines, NoLimitNeverOverflows) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, NO_LIMIT), Instant::max());
  EXPECT_GT(deadline_after(now, NO_LIMIT), now + std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(deadline_after(now, 5), now + std::chrono::seconds(5));
  EXPECT_EQ(deadline_after_us(1000, NO_LIMIT), UINT64_MAX);
  // deadline_after_us works in microseconds: 1000 µs plus 2 s is 1000 + 2'000'000 = 2'001'000.
  EXPECT_EQ(deadline_after_us(1000, 2), 2'001'000u);
  // Adding one second to UINT64_MAX - 5 would wrap, so the result saturates at UINT64_MAX.
  EXPECT_EQ(deadline_after_us(UINT64_MAX - 5, 1), UINT64_MAX);
}

TEST(Ending, ReasonPrecedence) {
  // Steps: 'n' stop_now, 's' end_soon, 'c' check, 'p' peer_ended; time in µs.
  struct Step {
    char op;
    uint64_t t;
    const char* reason;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;  // nullptr: no stop yet
  } cases[] = {
      {"later at-once replaces earlier", {{'n', 0, "a"}, {'n', 1, "b"}}, "b"},
      {"first scheduled wins", {{'s', 0, "first"}, {'s', 100, "second"}, {'c', 300'000, nullptr}}, "first"},
      {"scheduled not due yet", {{'s', 0, "x"}, {'c', 299'999, nullptr}}, nullptr},
      {"close before grace ends",
       {{'s', 0, "неверный код"}, {'n', 100'000, "отключено на этом компьютере"}},
       "отключено на этом компьютере"},
      {"due scheduled replaces at-once", {{'n', 0, "a"}, {'s', 0, "soon"}, {'c', 300'000, nullptr}}, "soon"},
      {"due scheduled reasserts on every check",
       {{'s', 0, "soon"}, {'c', 300'000, nullptr}, {'n', 300'001, "late"}, {'c', 300'002, nullptr}},
       "soon"},
      {"peer's goodbye during the grace keeps the verdict's reason",
       {{'s', 0, "отклонено"}, {'p', 100'000, "отключено на том компьютере"}},
       "отклонено"},
      {"peer's goodbye without a verdict names the end",
       {{'p', 0, "соединение потеряно"}},
       "соединение потеряно"},
  };
  for (const auto& c : cases) {
    Ending e;
    for (const auto& s : c.steps) {
      if (s.op == 'n') e.stop_now(s.reason);
      // The cases show a scheduled reason becoming due 300'000 µs after it is set: set at 0, a
      // check at 299'999 leaves no stop and a check at 300'000 stops.
      if (s.op == 's') e.end_soon(s.reason, s.t);
      if (s.op == 'c') e.check(s.t);
      if (s.op == 'p') e.peer_ended(s.reason);
    }
    if (c.want) {
      // ASSERT rather than EXPECT, so an empty optional is never dereferenced on the next line.
      ASSERT_TRUE(e.stop()) << c.name;
      EXPECT_EQ(*e.stop(), c.want) << c.name;
    } else {
      EXPECT_FALSE(e.stop()) << c.name;
    }
  }
}

TEST(Vocabulary, VariantOrder) {
  // These counts and indices pin the variant layout, so adding or reordering an alternative fails
  // here.
  EXPECT_EQ(std::variant_size_v<decltype(Ev::v)>, 20u);
  EXPECT_EQ(std::variant_size_v<decltype(UiEvent::v)>, 12u);
  EXPECT_EQ(Ev{Ev::Clip{}}.v.index(), 18u);
  EXPECT_EQ(Ev{Ev::Disk{}}.v.index(), 19u);
  EXPECT_EQ(UiEvent{UiEvent::Reconnecting{}}.v.index(), 11u);
  EXPECT_STREQ(cc_name(Cc::Stack), "Stack");
}
