#include "update_check.h"

#include "lifecycle_link.h"
#include "session_end.h"
#include "tav_engine/common/text.h"
#include "tav_engine/service/data.h"
#include "tav_engine/update/update.h"

namespace tav {

using namespace std::chrono_literals;

namespace {

// The update's lines go to the program's log, failures as much as successes: a failure shown only
// in the window is gone once the window is closed.
void say(const std::string& line) {
  diag("обновление: " + line);
}

}  // namespace

Updater product_updater() {
  Updater u;
  u.has_key = !tav_engine::update::default_site().key.empty();
  u.fetch = [](const std::string& version, const std::filesystem::path& folder, std::function<bool()> busy) {
    return tav_engine::update::fetch(version, folder, busy);
  };
  u.apply = [](const tav_engine::update::Ready& ready) { return tav_engine::update::apply(ready); };
  return u;
}

bool session_busy(App& app) {
  if (app.host_session.with([](auto& s) { return s.has_value(); })) return true;
  if (app.pending.with([](auto& p) { return p.has_value(); })) return true;
  return app.operator_session.with([](auto& o) { return o.has_value(); });
}

Json update_msg(const tav_engine::update::Ready& ready) {
  return Json{{"version", ready.version}, {"notes", ready.notes}};
}

namespace {

tav_engine::Result<void> install(App& app, const Updater& updater) {
  if (session_busy(app)) return tav_engine::fail("Сначала завершите подключение");
  const auto ready = app.update.get();
  if (!ready) return tav_engine::fail("Обновление ещё не готово");
  // A second press while the first installation runs waits for it; after a successful one the
  // new version has started and this one is ending, so there is nothing left to install.
  return app.update_installed.with([&](bool& installed) -> tav_engine::Result<void> {
    if (installed) return {};
    if (auto applied = updater.apply(*ready); !applied) return applied;
    installed = true;
    quit_program(app);
    return {};
  });
}

}  // namespace

tav_engine::Result<void> apply_update(App& app, const Updater& updater) {
  auto installed = install(app, updater);
  if (!installed) say(installed.error());
  return installed;
}

void update_check_loop(App& app, const Updater& updater,
                       const std::function<bool(std::chrono::seconds)>& wait) {
  if (!updater.has_key) return;
  const auto data = tav_engine::service::data_dir();
  if (data.empty()) return;  // nowhere to download to
  const auto folder = data / "update";
  tav_engine::update::forget_installed(folder);
  if (!wait(15s)) return;
  for (;;) {
    std::chrono::seconds next = 3600s;
    if (!session_busy(app)) {
      auto found = updater.fetch(kVersion, folder, [&app] { return session_busy(app); });
      if (!found) {
        say(found.error());
      } else if (!*found) {
        next = 86400s;
      } else {
        const tav_engine::update::Ready& ready = **found;
        say("готова версия " + ready.version);
        const Json msg = update_msg(ready);
        app.update.set(ready);
        app.shell.emit("update", msg);
        if (tav_engine::common::env_text("TAV_TEST_AUTO_UPDATE")) {
          apply_update(app, updater);
        }
        next = 86400s;
      }
    }
    if (!wait(next)) return;
  }
}

void start_update_check(App& app) {
  if (!product_updater().has_key) return;
  app.tasks.start([&app](std::stop_token stop) {
    update_check_loop(app, product_updater(), [stop](std::chrono::seconds d) { return sleep_for(stop, d); });
  });
}

}  // namespace tav
