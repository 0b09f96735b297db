/*
 * Keeps the main window's notices under one mutex. `given_` records every key that was added or
 * put during this run. `shown_` holds the keys not dismissed, in the order they first appeared.
 * The free functions change the store and then send the whole list as the "notices" page event;
 * `give_notice` sends it only when the key is new. `note_unsaved` logs a failure to save session
 * records and raises the single "records" notice, and `noting_hooks` routes failed report saves
 * into it.
 */
#include "notices.h"

#include <algorithm>

#include "app_state.h"
#include "session_end.h"
#include "tav_engine/service/data.h"

namespace tav {

bool Notices::add(std::string key, std::string text) {
  std::lock_guard lock(mutex_);
  // The insert's `second` is false for a key seen before, so a notice the user dismissed is not
  // given again.
  if (!given_.insert(key).second) return false;
  shown_.push_back({std::move(key), std::move(text)});
  return true;
}

void Notices::put(std::string key, std::string text) {
  std::lock_guard lock(mutex_);
  // Marked as given so that a later `add` with this key is refused; unlike `add`, a key already
  // given does not stop `put`.
  given_.insert(key);
  for (auto& n : shown_)
    if (n.key == key) {
      n.text = std::move(text);
      return;
    }
  shown_.push_back({std::move(key), std::move(text)});
}

void Notices::dismiss(std::string_view key) {
  std::lock_guard lock(mutex_);
  // `given_` keeps the key, so only `put` can bring this notice back.
  std::erase_if(shown_, [&](const Notice& n) { return n.key == key; });
}

Json Notices::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& n : shown_) out.push_back(Json{{"key", n.key}, {"text", n.text}});
  return out;
}

void give_notice(App& app, std::string key, std::string text) {
  // No event when `add` refused the key, so a failure that repeats does not resend an unchanged
  // list.
  if (app.notices.add(std::move(key), std::move(text))) app.shell.emit("notices", app.notices.list());
}

void replace_notice(App& app, std::string key, std::string text) {
  app.notices.put(std::move(key), std::move(text));
  app.shell.emit("notices", app.notices.list());
}

void dismiss_notice(App& app, std::string_view key) {
  app.notices.dismiss(key);
  app.shell.emit("notices", app.notices.list());
}

void note_unsaved(App& app, const std::string& reason) {
  diag(reason);
  give_notice(app, "records",
              "Записи о сессиях не сохраняются: " + reason +
                  ". Журнал, отчёты и список недавних подключений не пополняются, пока в папке " +
                  tav_engine::service::data_dir().string() + " нельзя писать (место на диске, права).");
}

void note_unsaved(App& app, const tav_engine::Result<void>& saved) {
  if (!saved) note_unsaved(app, saved.error());
}

tav_engine::service::Hooks noting_hooks(std::function<App*()> app) {
  auto hooks = tav_engine::service::product_hooks();
  hooks.save_report = [app = std::move(app)](std::string_view report) {
    auto saved = tav_engine::service::save_report(report);
    if (saved) return;
    const std::string reason = "отчёт о сессии не сохранён: " + saved.error();
    // The application is asked for at each failure rather than when the hooks are built, so a
    // report that fails before it exists is only logged.
    if (App* a = app())
      note_unsaved(*a, reason);
    else
      diag(reason);
  };
  return hooks;
}

}  // namespace tav
