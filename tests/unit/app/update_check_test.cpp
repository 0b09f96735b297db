// The update check's schedule and installing a ready build.
#include "update_check.h"

#include "commands.h"
#include "recording_shell.h"

#include <atomic>
#include <thread>

namespace tav::testing {
namespace {

using tav_engine::update::Ready;
using namespace std::chrono_literals;

// Runs the check loop over scripted check results and returns the waits it asked for.
class UpdateCheck : public AppFixture {
 protected:
  // Hands out the scripted fetch results in order and ends the loop once the wait hook finds none
  // left, so the loop waits once more than there are results. The installer always fails, so an
  // attempted install is recorded in applied but never succeeds.
  std::vector<std::chrono::seconds> run(std::vector<tav_engine::Result<std::optional<Ready>>> results,
                                        std::function<void()> before_each_wait = {}) {
    std::vector<std::chrono::seconds> waits;
    Updater u;
    // Asserts the requested version and the update subfolder of the data folder, and that the busy
    // check it is handed reports no session, so fetching must happen only while no session is
    // pending.
    u.fetch = [&](const std::string& version, const std::filesystem::path& folder,
                  std::function<bool()> busy) {
      EXPECT_EQ(version, "1.1.0");
      EXPECT_EQ(folder, data.path() / "update");
      EXPECT_FALSE(busy());
      auto r = results.front();
      results.erase(results.begin());
      return r;
    };
    u.apply = [&](const Ready& r) -> tav_engine::Result<void> {
      applied.push_back(r.version);
      return tav_engine::fail("нет места");
    };
    // The hook records each delay before running before_each_wait, so a test can change app state
    // between checks.
    update_check_loop(app, u, [&](std::chrono::seconds d) {
      waits.push_back(d);
      if (before_each_wait) before_each_wait();
      return !results.empty();
    });
    return waits;
  }
  std::vector<std::string> applied;
};

TEST_F(UpdateCheck, WaitsFollowTheOutcome) {
  Ready ready{"1.2.0", "Исправления", data.path() / "update" / "tav-1.2.0", "ab"};
  ::unsetenv("TAV_TEST_AUTO_UPDATE");
  auto waits =
      run({tav_engine::fail("сеть недоступна"), std::optional<Ready>{}, std::optional<Ready>{ready}});
  // The first wait comes before any fetch; after it a failed fetch waits an hour, and both no
  // build and a found build wait a day: three results, four waits.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 3600s, 86400s, 86400s}));
  // With automatic install unset, the found build is announced to the page and kept but not
  // installed, and app_info reports the same payload.
  EXPECT_EQ(shell.payloads("update"),
            (std::vector<Json>{Json{{"version", "1.2.0"}, {"notes", "Исправления"}}}));
  EXPECT_EQ(app.update.get()->version, "1.2.0");
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(run_command(app, "app_info", Json::object()).value()["update"], shell.payloads("update")[0]);
}

TEST_F(UpdateCheck, NoCheckWhileASessionRuns) {
  app.pending.set(std::pair<std::string, std::string>{"Иван", "PC"});
  int checks_left = 1;
  // The first wait leaves the session pending and the second clears it, so one check is skipped;
  // the skipped check is followed by 3600 s like a failed one, then the single fetch runs.
  auto waits = run({std::optional<Ready>{}}, [&] {
    if (checks_left-- == 0) app.pending.set(std::nullopt);
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 3600s, 86400s}));
}

TEST_F(UpdateCheck, AutomaticInstallWhenAskedFor) {
  ::setenv("TAV_TEST_AUTO_UPDATE", "", 1);
  // With the variable set, even to an empty value, a found build is installed at once, and this
  // run's installer fails.
  run({std::optional<Ready>{Ready{"1.2.0", "", "/tmp/x", "ab"}}});
  ::unsetenv("TAV_TEST_AUTO_UPDATE");
  EXPECT_EQ(applied, (std::vector<std::string>{"1.2.0"}));
  EXPECT_TRUE(app.update.get());  // a failed installation keeps the build for another try
}

// A failed installation is logged with its reason, whether the page asked for it or it came by
// itself, as the build found is: the page's message is gone once the window closes.
TEST_F(UpdateCheck, AFailedInstallationIsLoggedWithItsReason) {
  app.update.set(Ready{"1.2.0", "", "/tmp/x", "ab"});
  Updater u;
  u.apply = [](const Ready&) -> tav_engine::Result<void> { return tav_engine::fail("нет прав на её папку"); };
  EXPECT_EQ(apply_update(app, u).error(), "нет прав на её папку");
  ::setenv("TAV_TEST_AUTO_UPDATE", "", 1);
  run({std::optional<Ready>{Ready{"1.2.0", "", "/tmp/x", "ab"}}});
  ::unsetenv("TAV_TEST_AUTO_UPDATE");
  // The manual failure is logged first; then the loop logs the build it found, then its automatic
  // install fails with the run installer's reason.
  EXPECT_EQ(data.diag_lines(),
            (std::vector<std::string>{"обновление: нет прав на её папку", "обновление: готова версия 1.2.0",
                                      "обновление: нет места"}));
}

TEST_F(UpdateCheck, InstallingIsRefusedWhileBusyOrNotReady) {
  // The refusals are checked in turn: no build yet, then a pending connection, then an open
  // operator session.
  auto r = run_command(app, "apply_update", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Обновление ещё не готово");
  app.update.set(Ready{"1.2.0", "", "/tmp/x", "ab"});
  app.pending.set(std::pair<std::string, std::string>{"Иван", "PC"});
  r = run_command(app, "apply_update", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Сначала завершите подключение");
  app.pending.set(std::nullopt);
  app.operator_session.set(operator_session(std::make_shared<SessionLog>()));
  EXPECT_EQ(run_command(app, "apply_update", Json::object()).error(), "Сначала завершите подключение");
  // Closes the operator session the test opened.
  app.operator_session.with([](auto& s) { s->close(); });
}

TEST_F(UpdateCheck, NothingIsCheckedWithoutAnUpdateKey) {
  Updater u;
  u.has_key = false;
  int fetches = 0;
  u.fetch = [&](const std::string&, const std::filesystem::path&, std::function<bool()>) {
    ++fetches;
    return tav_engine::Result<std::optional<Ready>>(std::optional<Ready>{});
  };
  std::vector<std::chrono::seconds> waits;
  update_check_loop(app, u, [&](std::chrono::seconds d) {
    waits.push_back(d);
    return waits.size() < 3;
  });
  // Without a key the loop returns before its first wait, so neither the wait hook nor fetch is
  // called.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(fetches, 0);
}

TEST_F(UpdateCheck, OverlappingInstallsRunOneAtATimeAndInstallOnce) {
  app.update.set(Ready{"1.2.0", "", "/tmp/x", "ab"});
  std::atomic<int> inside = 0, most = 0, installs = 0;
  Updater u;
  u.apply = [&](const Ready&) -> tav_engine::Result<void> {
    // most keeps the highest number of installs seen running at once.
    most = std::max(most.load(), ++inside);
    ++installs;
    std::this_thread::sleep_for(100ms);  // long enough for the other press to come meanwhile
    --inside;
    return {};
  };
  std::vector<tav_engine::Result<void>> results(2);
  {
    // The jthreads join when this block ends, so both calls have finished before the checks.
    std::jthread a([&] { results[0] = apply_update(app, u); });
    std::jthread b([&] { results[1] = apply_update(app, u); });
  }
  EXPECT_EQ(most, 1);
  // Both calls succeed, but the installer runs only once, so the later one succeeds without
  // installing again.
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
}

}  // namespace
}  // namespace tav::testing
