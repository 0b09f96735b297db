#include "operator_events.h"

#include <algorithm>
#include <type_traits>

#include "notices.h"
#include "recent.h"
#include "session_end.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/service/operator_session.h"
#include "transfer_window.h"

namespace tav {

using tav_engine::UiEvent;

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void on_started(App& app, const std::string& target_id, const UiEvent::Started& e) {
  app.operator_started.with([](auto& t) {
    if (!t) t = Clock::now();
  });
  note_unsaved(app, remember_recent(target_id, e.device));
  if (!e.device.empty()) app.operator_device.set(e.device);
  if (!app.shell.has_window("session")) {
    WindowSpec toolbar = strip_window("session", "session.html", "Tavro — сеанс", 960, 44,
                                      toolbar_x(app.shell.primary_monitor()), 8, false);
    // Its width follows its parts and the monitors: it stays centred as it grows, and above the
    // viewer, so that full screen can always be left and the session ended. It lies over the
    // viewer's picture and above the viewer only, not above every window: wider than the viewer
    // (at a large text) and on top of all, it covered the viewer's title bar and the buttons of
    // the main window.
    toolbar.always_on_top = false;
    toolbar.keep_centre = true;
    toolbar.above_viewer = true;
    toolbar.over_picture = true;
    (void)app.shell.build_window(toolbar);
  }
  app.shell.emit("operator", Json{{"kind", "started"}, {"device", e.device}});
}

void on_ended(App& app, const std::string& target_id, const UiEvent::Ended& e) {
  app.operator_session.set(std::nullopt);
  app.monitors.set(nullptr);
  app.special_keys.set(nullptr);
  if (app.shell.has_window("session")) app.shell.close("session");
  const auto started = app.operator_started.take();
  const EndText end = end_text(e.reason);
  std::string reason = end.sentence;
  if (started) {
    const std::string t = took(seconds_since(*started));
    const std::string device = app.operator_device.take();
    const Counts counts = app.operator_counts.take();
    note_unsaved(app, log_session("out", "", std::nullopt, device, target_id, t, end.sentence,
                                  counts.received, counts.sent));
    show_session_end(app, end.sentence, t);
    reason += ". Подключение длилось " + t;
  } else {
    note_unsaved(app, log_session("out", "", std::nullopt, "", target_id, std::nullopt, end.sentence, 0, 0));
  }
  // Whether a session had begun: a refusal before it (a wrong code, a host not online, a refused
  // server) ended none, and the page says so.
  Json ended{{"kind", "ended"}, {"reason", reason}, {"error", end.error}, {"started", started.has_value()}};
  // A note about a field of the connect form, which the form takes away once that field changes;
  // not after a session that ran.
  if (!started && !end.field.empty()) ended["field"] = end.field;
  app.shell.emit("operator", ended);
}

}  // namespace

EndText end_text(std::string_view r) {
  if (r == "на компьютере не ответили") return {"На том компьютере не ответили", true};
  if (r == "подключение отклонено") return {"На том компьютере нажали «Отклонить»", true};
  if (r == "неверный код") return {"Неверный код — проверьте цифры", true, "code"};
  if (r == "компьютер не подтвердил код — подключение остановлено") return {std::string(r), true};
  if (contains(r, "не дождались") || contains(r, "не в сети") || contains(r, "not online")) {
    return {"Компьютер с таким ID сейчас не в сети", true, "id"};
  }
  if (contains(r, "не установилось")) return {"Не удалось соединиться — проверьте интернет", true};
  if (contains(r, "пропуск")) {
    std::string_view rest = r;
    constexpr std::string_view prefix = "справочная: ";
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    return {std::string(rest), true};
  }
  if (contains(r, "слишком много попыток")) return {"Слишком много попыток — подождите минуту", true};
  if (r == "отключено на том компьютере") return {"На том компьютере отключили подключение", false};
  if (r == "оператор закрыл окно") return {"Вы отключились", false};
  if (r == tav_engine::service::kViewerUnresponsive)
    return {"Окно просмотра не отвечало — сеанс остановлен", false};
  // Refusals about the computer asked for: another key than the one pinned for it, a key it could
  // not prove, another operator with it.
  if (contains(r, tav_engine::identity::kHostKeyChanged) || contains(r, "возможен перехват") ||
      contains(r, "занят:"))
    return {std::string(r), true, "id"};
  // The signalling server could not be reached or refused: its certificate not accepted, the
  // connection closed, the name not found.
  if (r.starts_with("справочная")) return {std::string(r), true};
  return {std::string(r), false};
}

double toolbar_x(const std::optional<Monitor>& m) {
  if (!m || !(m->scale > 0)) return 100;
  return std::max(0.0, (m->width / m->scale - 960) * 0.5);
}

void on_operator_event(App& app, const std::string& target_id, UiEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UiEvent::Started>) {
          on_started(app, target_id, e);
        } else if constexpr (std::is_same_v<E, UiEvent::Ended>) {
          on_ended(app, target_id, e);
        } else if constexpr (std::is_same_v<E, UiEvent::Reconnecting>) {
          app.shell.emit("operator", Json{{"kind", "reconnecting"}});
        } else if constexpr (std::is_same_v<E, UiEvent::Monitors>) {
          Json list = Json::array();
          for (const auto& m : e.list) list.push_back(Json{{"w", m.w}, {"h", m.h}, {"primary", m.primary}});
          const Json msg{{"kind", "monitors"}, {"list", list}, {"current", e.current}};
          app.monitors.set(msg);
          app.shell.emit("operator", msg);
        } else if constexpr (std::is_same_v<E, UiEvent::SpecialKeys>) {
          Json list = Json::array();
          for (const auto& k : e.keys)
            list.push_back(Json{{"id", k.id}, {"label", k.label}, {"title", k.hint}});
          const Json msg{{"kind", "special_keys"}, {"list", list}};
          app.special_keys.set(msg);
          app.shell.emit("operator", msg);
        } else if constexpr (std::is_same_v<E, UiEvent::TransferUpdate>) {
          count_transfer(app.operator_counts, e.transfer.state, e.transfer.incoming);
          on_transfer(app, std::move(e.transfer), TransferSide::operator_side);
        } else if constexpr (std::is_same_v<E, UiEvent::OfferGone>) {
          on_offer_gone(app);
        }
        // Offers and the host-side events mean nothing to an outgoing session.
      },
      event.v);
}

}  // namespace tav
