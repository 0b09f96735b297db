// The façade threads' decisions, driven by scripted attempts and a fake clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <latch>

#include "support/ui_names.h"
#include "tav_engine/service/guess_watch.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"

using namespace tav_engine;
using namespace tav_engine::service;
using namespace std::chrono_literals;

namespace {

class FakeClock final : public ServiceClock {
 public:
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::milliseconds d) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      sleeps_.push_back(d);
      hook = on_sleep;
    }
    if (hook) hook(d);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  std::mutex mu_;
  Instant now_ = Instant{} + 1000h;
  std::vector<std::chrono::milliseconds> sleeps_;
};

using Step = std::function<Result<std::string>(Args&, EvReceiver&)>;

// Runs the scripted steps one per attempt, then parks the thread for good.
struct Script : std::enable_shared_from_this<Script> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  Step fallback;           // used once the steps are spent; without one the thread is parked
  std::vector<Args> seen;  // copies of each attempt's arguments (without the channel)
  size_t done = 0;
  std::vector<std::string> reports;

  RunFn run() {
    return [this, keep = shared_from_this()](Args args, EvSender, EvReceiver rx) -> Result<std::string> {
      Step step;
      {
        std::unique_lock lock(mu);
        seen.push_back(args);
        seen.back().ui = nullptr;  // the filter holds the thread's state, which holds this script
        if (steps.empty() && !fallback) {
          ++done;
          cv.notify_all();
          cv.wait(lock, [] { return false; });
        }
        if (steps.empty()) {
          step = fallback;
        } else {
          step = std::move(steps.front());
          steps.pop_front();
        }
      }
      auto r = step(args, rx);
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
      return r;
    };
  }
  // Waits until every step ran and the thread came back for one more attempt.
  void wait_all(size_t total) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done >= total + 1; }));
  }
};

struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UiEvent> events;
  UiCallback cb() {
    return [this, keep = shared_from_this()](UiEvent e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    };
  }
  // Waits for the operator session's one final Ended.
  void wait_ended() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return !events.empty() && std::holds_alternative<UiEvent::Ended>(events.back().v);
    }));
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) {
      std::string n = tav_test::ui_event_name(e);
      if (auto* end = std::get_if<UiEvent::Ended>(&e.v)) n += ":" + end->reason;
      out.push_back(n);
    }
    return out;
  }
};

// The façade threads are detached on purpose and may outlive a test: everything they reach is
// shared with them.
struct Harness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<std::vector<std::string>> saved = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> viewer_opened = std::make_shared<int>(0);
  std::shared_ptr<int> viewer_closed = std::make_shared<int>(0);
  std::shared_ptr<std::function<void(viewer_win::WindowEnd)>> viewer_close_cb =
      std::make_shared<std::function<void(viewer_win::WindowEnd)>>();
  std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> viewer_screens =
      std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();

  Hooks hooks() {
    Hooks h;
    h.run = script->run();
    h.clock = clock;
    auto saved_p = saved;
    h.save_report = [saved_p](std::string_view r) { saved_p->emplace_back(r); };
    auto o = viewer_opened, c = viewer_closed;
    auto cb = viewer_close_cb;
    h.viewer.open = [o, cb](std::string, std::function<void(input::RemoteInput)>,
                            std::function<void(viewer_win::WindowEnd)> closed) -> std::shared_ptr<void> {
      ++*o;
      *cb = std::move(closed);
      return nullptr;
    };
    h.viewer.close = [c] { ++*c; };
    h.viewer.screen = [screens = viewer_screens](uint64_t w, uint64_t hh) { screens->emplace_back(w, hh); };
    return h;
  }
};

Step emit_then(std::vector<UiEvent> events, Outcome outcome, Result<std::string> result) {
  return [=](Args& a, EvReceiver&) {
    a.outcome->update([&](Outcome& o) { o = outcome; });
    for (auto& e : events) a.ui(e);
    return result;
  };
}

UiEvent ended(const char* r) {
  return UiEvent{UiEvent::Ended{r}};
}
UiEvent started() {
  return UiEvent{UiEvent::Started{"op", "dev"}};
}
UiEvent wrong() {
  return UiEvent{UiEvent::WrongCode{}};
}

PublicKey key(uint8_t b) {
  PublicKey k{};
  k.fill(b);
  return k;
}

}  // namespace

TEST(HostService, FifthWrongCodePausesWithNewCode) {
  Harness h;
  for (int i = 0; i < 5; ++i)
    h.script->steps.push_back(emit_then({wrong(), ended("неверный код")}, {}, "report"));
  auto svc = HostService::start_with_hooks("123456789", false, false, h.rec->cb(), h.hooks());
  h.script->wait_all(5);
  auto names = h.rec->names();
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), {"WrongCode", "Ended:неверный код"});
  want.insert(want.end(), {"Paused", "WrongCode", "Ended:неверный код"});
  EXPECT_EQ(names, want);
  EXPECT_EQ(h.clock->sleeps(), std::vector<std::chrono::milliseconds>{30s});
  EXPECT_NE(h.script->seen[5].code, h.script->seen[0].code);
  EXPECT_EQ(*h.script->seen[5].code, svc.code());
  EXPECT_EQ(h.saved->size(), 5u);
  EXPECT_EQ(h.script->seen[0].time_limit, NO_LIMIT);
  EXPECT_TRUE(h.script->seen[0].clipboard_allowed);
}

UiEvent wrong_from(const std::string& source) {
  return UiEvent{UiEvent::WrongCode{source}};
}

// Wrong codes whose source the server names are that source's business: the server pauses it, the
// host keeps its code and goes on waiting. Only when one code has seen a good share of all codes is
// it renewed.
TEST(HostService, WrongCodesOfKnownSourcesKeepTheCodeUntilAShareOfAllCodesWasTried) {
  struct Case {
    const char* what;
    size_t sources, codes;
    bool renewed;
  } cases[] = {
      {"one stranger, ten wrong codes in a row", 1, 10, false},
      {"thousands of sources, one code short of the renewal", 5000, GuessWatch::kRenewAfter - 1, false},
      {"thousands of sources, as many codes as the renewal needs", 5000, GuessWatch::kRenewAfter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // All in one attempt, then a second attempt that shows the code it was given.
    std::vector<UiEvent> events;
    for (size_t i = 0; i < c.codes; ++i) events.push_back(wrong_from(fmt::format("tag{}", i % c.sources)));
    h.script->steps.push_back(emit_then(events, {}, "r"));
    auto svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
    h.script->wait_all(1);
    for (auto& n : h.rec->names()) EXPECT_NE(n, "Paused");
    EXPECT_TRUE(h.clock->sleeps().empty());
    EXPECT_EQ(h.script->seen[1].code != h.script->seen[0].code, c.renewed);
  }
}

// The host's notes follow the server's pauses of one source (five wrong codes, then every one);
// the sources beyond those it follows one by one are counted together and said to be so.
TEST(GuessWatch, FollowsTheServersRuleAndSaysWhenSourcesCountTogether) {
  GuessWatch watch;
  auto paused_at = [&](const std::string& source, int codes) {
    std::vector<int> at;
    for (int i = 1; i <= codes; ++i) {
      auto seen = watch.wrong(source);
      EXPECT_FALSE(seen.together);
      if (seen.paused) at.push_back(i);
    }
    return at;
  };
  EXPECT_EQ(paused_at("tag", 8), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(paused_at("", 10), (std::vector<int>{5, 10}));  // no source named: the old rule
  for (size_t i = 2; i < GuessWatch::kTracked; ++i)         // "tag" and "" are followed already
    watch.wrong(fmt::format("other{}", i));
  std::vector<int> together;
  for (int i = 1; i <= 10; ++i) {
    auto seen = watch.wrong(fmt::format("beyond{}", i));
    EXPECT_TRUE(seen.together);
    if (seen.paused) together.push_back(i);
  }
  EXPECT_EQ(together, (std::vector<int>{5, 10}));
  EXPECT_FALSE(watch.wrong("tag").together);  // followed from before
}

// The server may answer the registration with another ID (the asked one belongs to another key):
// the service keeps that one and registers with it from then on.
TEST(HostService, KeepsTheIdTheServerReachesItUnder) {
  Harness h;
  auto stored = std::make_shared<std::vector<std::string>>();
  Hooks hooks = h.hooks();
  hooks.store_id = [stored](const std::string& id) { stored->push_back(id); };
  h.script->steps.push_back(emit_then({UiEvent{UiEvent::Ready{"987654321"}}}, {}, fail("справочная: x")));
  h.script->steps.push_back(emit_then({UiEvent{UiEvent::Ready{"987654321"}}}, {}, "report"));
  auto svc = HostService::start_with_hooks("123456789", false, false, h.rec->cb(), hooks);
  h.script->wait_all(2);
  EXPECT_EQ(h.script->seen[0].id, "123456789");
  EXPECT_EQ(h.script->seen[1].id, "987654321");
  EXPECT_EQ(h.script->seen[2].id, "987654321");
  EXPECT_EQ(*stored, std::vector<std::string>{"987654321"});
}

TEST(HostService, StartedSessionResetsWrongCodesAndRenewsCodeOnce) {
  Harness h;
  for (int i = 0; i < 4; ++i) h.script->steps.push_back(emit_then({wrong()}, {}, "r"));
  h.script->steps.push_back(
      emit_then({started(), ended("отключено на том компьютере")}, {.approved = true}, "r"));
  h.script->steps.push_back(emit_then({wrong()}, {}, "r"));
  auto svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
  h.script->wait_all(6);
  for (auto& n : h.rec->names()) EXPECT_NE(n, "Paused");
  auto& seen = h.script->seen;
  EXPECT_EQ(seen[4].code, seen[0].code);  // wrong codes alone keep the code
  EXPECT_NE(seen[5].code, seen[4].code);  // the started session renewed it
  EXPECT_EQ(seen[6].code, seen[5].code);
}

TEST(HostService, LostApprovedSessionIsRememberedThenRenewsCodeWhenOver) {
  Harness h;
  h.script->steps.push_back(emit_then({started(), ended("соединение потеряно")},
                                      {.operator_key = key(7), .approved = true, .lost = true}, "r"));
  h.script->steps.push_back(
      emit_then({started(), ended("отключено на том компьютере")}, {.approved = true}, "r"));
  auto svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
  h.script->wait_all(2);
  EXPECT_EQ(h.rec->names(), (std::vector<std::string>{"Started", "Reconnecting", "Started",
                                                      "Ended:отключено на том компьютере"}));
  auto& seen = h.script->seen;
  ASSERT_TRUE(seen[1].remembered);
  EXPECT_EQ(seen[1].remembered->key, key(7));
  EXPECT_EQ(seen[1].remembered->deadline, h.clock->now() + 60s);
  EXPECT_EQ(seen[1].code, seen[0].code);  // same code while the operator may come back
  EXPECT_NE(seen[2].code, seen[1].code);
  EXPECT_FALSE(seen[2].remembered);
}

TEST(HostService, ErrorsAreReportedAndRetriedAfterThreeSeconds) {
  Harness h;
  h.script->steps.push_back(emit_then({}, {}, fail("справочная закрыла соединение")));
  // A started session whose loop fails still renews the code.
  h.script->steps.push_back(emit_then({started()}, {}, fail("ошибка стека")));
  auto svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
  h.script->wait_all(2);
  EXPECT_EQ(h.rec->names(), (std::vector<std::string>{"Ended:справочная закрыла соединение", "Started",
                                                      "Ended:ошибка стека"}));
  EXPECT_EQ(h.clock->sleeps(), (std::vector<std::chrono::milliseconds>{3s, 3s}));
  EXPECT_NE(h.script->seen[2].code, h.script->seen[1].code);
  EXPECT_TRUE(h.saved->empty());
}

TEST(HostService, ExpiredWindowEndsForGoodAndRenewsCode) {
  Harness h;
  h.script->steps.push_back(emit_then({started(), ended("соединение потеряно")},
                                      {.operator_key = key(1), .approved = true, .lost = true}, "r"));
  // The operator does not come back: the attempt loses its connection before approval after the
  // window has run out.
  h.script->steps.push_back([&](Args& a, EvReceiver&) -> Result<std::string> {
    h.clock->advance(61s);
    a.outcome->update([](Outcome& o) { o.lost = true; });
    a.ui(ended("код не пришёл"));
    return "r";
  });
  auto svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
  h.script->wait_all(2);
  auto names = h.rec->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Ended:связь не восстановилась");
  EXPECT_NE(h.script->seen[2].code, h.script->seen[1].code);
  EXPECT_FALSE(h.script->seen[2].remembered);
}

TEST(HostService, CommandsReachOnlyARunningAttemptAndRenewalIsLive) {
  Harness h;
  static HostService svc;  // outlives the detached thread's use of it
  std::latch assigned(1);  // the thread may start before `svc` holds its handle
  h.script->steps.push_back([&](Args& a, EvReceiver& rx) -> Result<std::string> {
    assigned.wait();
    svc.approve(true);
    auto ev = rx.recv_for(1s);
    EXPECT_TRUE(ev && std::holds_alternative<Ev::Approve>(ev->v));
    // The code the waiting attempt checks follows a renewal.
    std::string fresh = svc.renew_code();
    EXPECT_EQ(a.live_code->get(), fresh);
    return fail("x");
  });
  h.script->steps.push_back([&](Args&, EvReceiver& rx) -> Result<std::string> {
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // the approve posted during the pause is gone
    return "r";
  });
  h.clock->on_sleep = [&](std::chrono::milliseconds) { svc.approve(true); };
  svc = HostService::start_with_hooks("1", false, false, h.rec->cb(), h.hooks());
  assigned.count_down();
  h.script->wait_all(2);
}

TEST(OperatorSession, WrongCodeEndsAtOnceWithoutRetry) {
  Harness h;
  h.script->steps.push_back(emit_then({ended("неверный код")}, {}, "r"));
  auto s = connect_with_hooks("123456789", "000111", h.rec->cb(), {}, h.hooks());
  h.rec->wait_ended();
  EXPECT_EQ(h.rec->names(), std::vector<std::string>{"Ended:неверный код"});
  EXPECT_EQ(h.script->seen.size(), 1u);
  EXPECT_EQ(h.script->seen[0].connect_timeout, 20s);
  EXPECT_TRUE(h.script->seen[0].viewer);
  EXPECT_EQ(*h.script->seen[0].code, "000111");
  EXPECT_EQ(*h.viewer_opened, 0);
  EXPECT_EQ(*h.viewer_closed, 1);
  EXPECT_EQ(h.saved->size(), 1u);
}

// The viewer learns the size of the host's screen its pictures show from the monitor list, before
// the first picture: that of the monitor shown, the first when the index lies outside the list.
TEST(OperatorSession, TheViewerLearnsTheShownMonitorsSize) {
  using Entry = UiEvent::MonitorEntry;
  const std::vector<Entry> two = {{1920, 1080, true}, {1280, 1024, false}};
  struct Case {
    std::vector<Entry> list;
    uint64_t current;
    std::vector<std::pair<uint64_t, uint64_t>> told;
  } cases[] = {
      {two, 0, {{1920, 1080}}},
      {two, 1, {{1280, 1024}}},
      {two, 7, {{1920, 1080}}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.script->steps.push_back(emit_then(
        {started(), UiEvent{UiEvent::Monitors{c.list, c.current}}, ended("x")}, {.approved = true}, "r"));
    auto s = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
    h.rec->wait_ended();
    EXPECT_EQ(*h.viewer_screens, c.told) << c.list.size() << " monitors, current " << c.current;
    // The page's list of monitors gets the event as before.
    EXPECT_EQ(h.rec->names(), (std::vector<std::string>{"Started", "Monitors", "Ended:x"}));
  }
}

TEST(OperatorSession, FirstLossBeforeApprovalEndsWithEngineText) {
  Harness h;
  h.script->steps.push_back(emit_then({ended("соединение не установилось")}, {.lost = true}, "r"));
  auto s = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
  h.rec->wait_ended();
  EXPECT_EQ(h.rec->names(), std::vector<std::string>{"Ended:соединение не установилось"});
  EXPECT_EQ(h.script->seen.size(), 1u);
}

TEST(OperatorSession, LostApprovedConnectionRetriesWithinItsWindow) {
  Harness h;
  h.script->steps.push_back(emit_then({started(), ended("соединение потеряно: нет пакетов 5 с")},
                                      {.approved = true, .lost = true}, "r"));
  h.script->fallback = emit_then({ended("соединение не установилось")}, {.lost = true}, "r");
  auto s = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
  h.rec->wait_ended();
  EXPECT_EQ(h.rec->names(),
            (std::vector<std::string>{"Started", "Reconnecting", "Ended:связь не восстановилась"}));
  auto sleeps = h.clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (auto d : sleeps) EXPECT_EQ(d, 3500ms);
  // First retry at once, then one every 3.5 s until the 60 s window has passed.
  EXPECT_EQ(h.script->seen.size(), sleeps.size() + 2);
  EXPECT_GE(std::chrono::milliseconds(3500) * sleeps.size(), 60s);
  EXPECT_EQ(h.script->seen[1].connect_timeout, 4s);
  EXPECT_EQ(*h.viewer_opened, 1);
  EXPECT_EQ(*h.viewer_closed, 1);
}

TEST(OperatorSession, ReconnectedSessionGetsANewWindowAndPassProblemsEndIt) {
  Harness h;
  Outcome lost_approved{.approved = true, .lost = true};
  h.script->steps.push_back(emit_then({started(), ended("соединение потеряно")}, lost_approved, "r"));
  h.script->steps.push_back(emit_then({started(), ended("соединение потеряно")}, lost_approved, "r"));
  h.script->steps.push_back(emit_then({ended("компьютер не принял пропуск оператора")}, {.lost = true}, "r"));
  auto s = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
  h.rec->wait_ended();
  EXPECT_EQ(h.rec->names(), (std::vector<std::string>{"Started", "Reconnecting", "Started",
                                                      "Ended:связь не восстановилась"}));
  EXPECT_EQ(h.script->seen.size(), 3u);
  EXPECT_TRUE(h.clock->sleeps().empty());
  EXPECT_EQ(*h.viewer_opened, 1);  // one window for the whole session
}

TEST(OperatorSession, CloseDuringThePauseStartsNoFurtherAttempt) {
  Harness h;
  h.script->steps.push_back(
      emit_then({started(), ended("соединение потеряно")}, {.approved = true, .lost = true}, "r"));
  h.script->fallback = emit_then({ended("соединение не установилось")}, {.lost = true}, "r");
  static OperatorSession session;
  std::latch assigned(1);
  h.clock->on_sleep = [&](std::chrono::milliseconds) {
    assigned.wait();
    session.close();
  };
  session = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
  assigned.count_down();
  h.rec->wait_ended();
  EXPECT_EQ(h.script->seen.size(), 2u);
  EXPECT_EQ(h.rec->names().back(), "Ended:соединение не установилось");
}

// However the viewer window went, the session ends for good, and says why when the user did not
// close it.
TEST(OperatorSession, ViewerEndEndsTheSession) {
  // How the window went, the reason the session's close carries (none: the user's), the session's
  // end the loop makes of it.
  struct Case {
    viewer_win::WindowEnd how;
    std::string carried, end;
  };
  const std::vector<Case> cases = {
      {viewer_win::WindowEnd::Closed, "", "оператор закрыл окно"},
      {viewer_win::WindowEnd::Unresponsive, kViewerUnresponsive, kViewerUnresponsive},
  };
  for (const Case& c : cases) {
    Harness h;
    h.script->steps.push_back([&](Args& a, EvReceiver& rx) -> Result<std::string> {
      a.ui(started());
      (*h.viewer_close_cb)(c.how);
      auto ev = rx.recv_for(1s);
      auto* close = ev ? std::get_if<Ev::Close>(&ev->v) : nullptr;
      EXPECT_TRUE(close && close->reason == c.carried) << c.end;
      a.outcome->update([](Outcome& o) { o = {.approved = true, .lost = true}; });  // lost at the same moment
      a.ui(ended(c.end.c_str()));
      return "r";
    });
    h.script->fallback = emit_then({}, {}, "r");
    auto s = connect_with_hooks("1", "2", h.rec->cb(), {}, h.hooks());
    h.rec->wait_ended();
    EXPECT_EQ(h.rec->names(), (std::vector<std::string>{"Started", "Ended:" + c.end}));
    EXPECT_EQ(h.script->seen.size(), 1u) << c.end;
  }
}

TEST(OperatorSession, QualityIsKeptWithoutAnAttempt) {
  OperatorSession s = connect_with_hooks("1", "2", {}, {}, [] {
    Harness h;
    h.script->steps.push_back(emit_then({}, {}, fail("x")));
    return h.hooks();
  }());
  s.set_quality(2);
  EXPECT_EQ(QUALITY.load(), 2);
  QUALITY = 0;
}
