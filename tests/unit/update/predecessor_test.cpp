// The bounded wait for the version an update replaces, on a fake process and a fake clock: how long
// each step waits, which signals go, and what the log says.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tav_engine/common/diag.h"
#include "tav_engine/update/update.h"

namespace {

using namespace std::chrono_literals;
namespace update = tav_engine::update;

// A process that ends at a fixed time on the fake clock, or on a signal it obeys.
struct FakeProcess {
  // Fake clock in milliseconds; it only moves inside the wait callback.
  std::chrono::milliseconds now{0};
  // `max()` means the process never ends on its own, only on a signal it obeys.
  std::chrono::milliseconds ends_at = std::chrono::milliseconds::max();
  std::vector<int> obeys;  // signals that end it at once
  // When false, a signal is still recorded in `steps` but reported as not delivered.
  bool can_signal = true;
  std::vector<std::string> steps;

  // The wait callback returns true if the process ends within the requested wait, moving the clock
  // only to the end time. Otherwise it spends the whole wait and returns false. An obeyed signal
  // sets `ends_at` to now, so the next wait returns true at once. For example, with `ends_at` 44
  // s, a wait of 45000 leaves `now` at 44 s and returns true.
  update::PredecessorOps ops() {
    return {[this](std::chrono::milliseconds wait) {
              steps.push_back("wait " + std::to_string(wait.count()));
              if (ends_at <= now + wait) {
                // `max` keeps the clock from going back if the end time was already reached.
                now = std::max(now, ends_at);
                return true;
              }
              now += wait;
              return false;
            },
            [this](int signal) {
              steps.push_back(signal == SIGTERM ? "SIGTERM" : signal == SIGKILL ? "SIGKILL" : "?");
              if (!can_signal) return false;
              if (std::find(obeys.begin(), obeys.end(), signal) != obeys.end()) ends_at = now;
              return true;
            }};
  }
};

struct Log {
  std::vector<std::string> lines;
  // Captures diagnostic lines for the object's lifetime. The destructor swaps in an empty sink so
  // the lambda holding `this` is not kept after the `Log` is gone.
  Log() {
    tav_engine::common::set_diag_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Log() { tav_engine::common::set_diag_sink({}); }
};

TEST(Predecessor, WaitIsBoundedThenTheProcessIsEnded) {
  const std::string term = "обновление: прежняя версия не закончилась за 60 с — завершаю её (SIGTERM)";
  const std::string kill =
      "обновление: прежняя версия не закончилась за 5 с после SIGTERM — завершаю её принудительно (SIGKILL)";
  const std::string cannot = "обновление: прежнюю версию завершить не удалось";
  struct Case {
    const char* what;
    std::chrono::milliseconds ends_at;
    std::vector<int> obeys;
    bool can_signal;
    update::PredecessorEnd end;
    std::vector<std::string> steps;
    std::vector<std::string> log;
    std::chrono::milliseconds ended_by;  // fake time when the wait returned
  } cases[] = {
      {"ends within the bound", 44s, {}, true, update::PredecessorEnd::Ended, {"wait 45000"}, {}, 44s},
      {"hung, ends on SIGTERM",
       std::chrono::milliseconds::max(),
       {SIGTERM},
       true,
       update::PredecessorEnd::Terminated,
       {"wait 45000", "SIGTERM", "wait 5000"},
       {term, "обновление: прежняя версия завершена (SIGTERM)"},
       45s},
      {"stopped: only SIGKILL ends it",
       std::chrono::milliseconds::max(),
       {SIGKILL},
       true,
       update::PredecessorEnd::Killed,
       {"wait 45000", "SIGTERM", "wait 5000", "SIGKILL", "wait 5000"},
       {term, kill, "обновление: прежняя версия завершена принудительно (SIGKILL)"},
       50s},
      {"not even SIGKILL ends it in time",
       std::chrono::milliseconds::max(),
       {},
       true,
       update::PredecessorEnd::Running,
       {"wait 45000", "SIGTERM", "wait 5000", "SIGKILL", "wait 5000"},
       {term, kill, "обновление: прежняя версия не закончилась и после SIGKILL"},
       55s},
      {"cannot be signalled",
       std::chrono::milliseconds::max(),
       {SIGTERM, SIGKILL},
       false,
       update::PredecessorEnd::Running,
       {"wait 45000", "SIGTERM"},
       {term, cannot},
       45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcess p;
    p.ends_at = c.ends_at;
    p.obeys = c.obeys;
    p.can_signal = c.can_signal;
    Log log;
    // The bound passed is what remains of the whole wait after the after-update part, 45 s here,
    // though the log text speaks of 60 s. In the SIGKILL case the clock runs 45 s, then 5 s after
    // SIGTERM; the obeyed SIGKILL ends it at 50 s. An undeliverable SIGTERM stops at 45 s with no
    // SIGKILL.
    EXPECT_EQ(update::end_predecessor(p.ops(), update::kPredecessorWait - update::kAfterUpdateWait), c.end);
    EXPECT_EQ(p.steps, c.steps);
    EXPECT_EQ(log.lines, c.log);
    EXPECT_EQ(p.now, c.ended_by);
  }
}

}  // namespace
