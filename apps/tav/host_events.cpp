#include "host_events.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "data_check.h"
#include "notices.h"
#include "session_end.h"
#include "tav_engine/service/data.h"
#include "transfer_window.h"

namespace tav {

using tav_engine::UiEvent;
using namespace std::chrono_literals;

namespace {

constexpr double kBannerWidth = 790, kBannerHeight = 48;
constexpr auto kBannerWatch = 3s;

// Journal result of a session that had started.
std::string started_result(const std::string& reason) {
  if (reason == "связь не восстановилась") return "Связь с оператором потеряна";
  if (reason == "отключено на этом компьютере") return "Вы отключили оператора";
  if (reason == "отключено на том компьютере") return "Отключено на стороне оператора";
  return reason;
}

// Journal result of a request that was never approved.
std::string refused_result(const std::string& reason) {
  if (reason.find("никто не ответил") != std::string::npos) return "Никто не ответил";
  if (reason == "соединение потеряно" || reason == "отключено на том компьютере") return "Оператор передумал";
  return "Отклонено";
}

void emit_host(App& app, Json msg) {
  app.shell.emit("host", msg);
}

// The ID the server registered is the one operators can reach, whatever was stored. A changed one
// is said with both IDs, and the start-up line is printed again with it.
void on_registered(App& app, const std::string& id) {
  const std::string before = app.my_id.with([&](std::string& mine) { return std::exchange(mine, id); });
  if (before == id) return;
  const auto& aside = app.identity.key_set_aside;
  std::string text = id_changed_notice(before, id, aside);
  diag(text);
  // After a replaced key this takes the place of the key's own notice, whose warning of a changed
  // key under the same ID no longer holds.
  replace_notice(app, aside ? "host-key" : "server-id", std::move(text));
  print_id_and_code(id, app.host.code());
}

void on_started(App& app, const UiEvent::Started& e) {
  const std::string d = display_name(e.name, e.device);
  // Without a pass the name is the operator's own device label: nothing checked it.
  const bool verified = !e.name.empty();
  set_status(app, status_of("busy", "Подключён: " + d));
  const bool came_back = app.host_session.with([&](auto& s) {
    if (s) return true;
    s.emplace(d, Clock::now());
    return false;
  });
  // A comeback keeps the first start's name, and with it whether that name was checked.
  if (!came_back) app.host_verified.set(verified);
  const bool shown_verified = app.host_verified.get();
  app.pending.set(std::nullopt);
  if (came_back) {
    // A comeback keeps the device of its session when the engine reports none.
    if (!e.device.empty()) app.host_device.set(e.device);
    // The new attempt starts with every right: what the user withdrew must stay withdrawn.
    if (auto rights = app.host_rights.get())
      app.host.set_rights(rights->control, rights->clipboard, rights->files);
  } else {
    // A new operator never inherits the previous operator's device text.
    app.host_device.set(e.device);
    app.host_rights.set(std::nullopt);
  }
  if (app.shell.has_window("main")) app.shell.set_always_on_top("main", false);
  if (!app.shell.has_window("banner")) {
    if (auto built = build_banner(app, d, shown_verified, e.device); !built) {
      diag("полоска «Подключён» не открылась: " + built.error());
    }
    app.tasks.start([&app, d, shown_verified, device = e.device](std::stop_token stop) {
      if (!sleep_for(stop, kBannerWatch)) return;
      open_banner(app, d, shown_verified, device);
    });
  }
  emit_host(app, Json{{"kind", "started"}, {"peer", d}, {"device", e.device}, {"verified", verified}});
}

void on_ended(App& app, const UiEvent::Ended& e) {
  const Json before = app.status.get();
  set_status(app, status_of("off", "Подключаюсь к серверу…"));
  if (app.shell.has_window("main")) app.shell.set_always_on_top("main", false);
  if (app.shell.has_window("banner")) app.shell.close("banner");
  const std::string& r = e.reason;
  bool started = false;
  app.host_session.with([&](auto& session) {
    if (!session) return;
    started = true;
    auto [peer, t0] = *std::exchange(session, std::nullopt);
    const std::string t = took(seconds_since(t0));
    app.last_session.set(Json{{"peer", peer}, {"took", t}, {"at", unix_now()}});
    const std::string result = started_result(r);
    const std::string device = app.host_device.take();
    const Counts counts = app.host_counts.take();
    app.host_rights.set(std::nullopt);
    note_unsaved(app, log_session("in", peer, app.host_verified.get(), device, "", t, result, counts.received,
                                  counts.sent));
    show_session_end(app, result, t);
  });
  bool asked = false;
  if (!started) {
    app.pending.with([&](auto& pending) {
      if (!pending) return;
      asked = true;
      auto [peer, device] = *std::exchange(pending, std::nullopt);
      note_unsaved(app, log_session("in", peer, app.pending_verified.get(), device, "", std::nullopt,
                                    refused_result(r), 0, 0));
    });
  }
  // An attempt that never got through to the server (no connection, its certificate refused, the
  // server closing on it) had no session to end: the user is told why the host cannot be reached,
  // once per reason, while the host service keeps trying.
  if (!started && !asked && r.starts_with("справочная")) {
    const Json offline = status_of("off", "Нет связи с сервером: " + r + " — пробую снова");
    set_status(app, offline);
    if (before == offline) return;
    diag("нет связи с сервером, пробую снова: " + r);
    emit_host(app, Json{{"kind", "offline"}, {"reason", r}});
    return;
  }
  emit_host(app, Json{{"kind", "ended"}, {"reason", r}});
}

}  // namespace

void print_id_and_code(const std::string& id, const std::string& code) {
  using tav_engine::service::grouped;
  std::fprintf(stderr, "ID %s  код %s\n", grouped(id).c_str(), grouped(code).c_str());
}

Json status_of(std::string kind, std::string text) {
  return Json{{"kind", std::move(kind)}, {"text", std::move(text)}};
}

void set_status(App& app, Json record) {
  app.status.set(std::move(record));
}

std::string display_name(std::string_view name, std::string_view device) {
  if (!name.empty()) return std::string(name);
  const auto cut = device.find(" · ");
  const std::string_view first = cut == std::string_view::npos ? device : device.substr(0, cut);
  return first.empty() ? "Оператор" : std::string(first);
}

std::string percent_encode_all(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::pair<double, double> corner_position(const std::optional<Monitor>& m, double width, double height) {
  if (!m || !(m->scale > 0)) return {40, 40};
  const double s = m->scale;
  const double left = m->work_x / s, top = m->work_y / s;
  const double x = left + m->work_width / s - width - 16;
  const double y = top + m->work_height / s - height - 16;
  return {std::fmax(x, left), std::fmax(y, top)};
}

tav_engine::Result<void> build_banner(App& app, const std::string& peer, bool verified,
                                      const std::string& device) {
  auto [x, y] = corner_position(app.shell.primary_monitor(), kBannerWidth, kBannerHeight);
  std::string page = "banner.html?peer=" + percent_encode_all(peer) + "&device=" + percent_encode_all(device);
  if (verified) page += "&verified=1";
  auto window =
      strip_window("banner", std::move(page), "Tavro — подключён", kBannerWidth, kBannerHeight, x, y, true);
  // Its page widens it for a long name, and a larger text scale makes it larger: it stays in the
  // screen's bottom right corner.
  window.keep_bottom_right = true;
  return app.shell.build_window(window);
}

void open_banner(App& app, std::string peer, bool verified, std::string device) {
  if (!app.host_session.with([](auto& s) { return s.has_value(); })) return;
  if (app.shell.has_window("banner")) return;
  diag("полоски «Подключён» нет через 3 с после начала сеанса — открываю ещё раз");
  if (auto built = build_banner(app, peer, verified, device); !built)
    diag("и повторно не открылась: " + built.error());
}

void on_host_event(App& app, UiEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UiEvent::Ready>) {
          if (!e.id.empty()) on_registered(app, e.id);
          set_status(app, status_of("ready", "Готов к подключению"));
          emit_host(app, Json{{"kind", "ready"}, {"id", app.my_id.get()}});
        } else if constexpr (std::is_same_v<E, UiEvent::Incoming>) {
          const std::string d = display_name(e.name, e.device);
          app.pending_verified.set(!e.name.empty());
          app.pending.set(std::pair{d, e.device});
          set_status(app, status_of("busy", "Запрос на подключение"));
          if (app.shell.has_window("main")) {
            app.shell.show("main");
            app.shell.unminimise("main");
            app.shell.set_always_on_top("main", true);
            app.shell.focus("main");
          }
          emit_host(
              app,
              Json{{"kind", "incoming"}, {"peer", d}, {"device", e.device}, {"verified", !e.name.empty()}});
        } else if constexpr (std::is_same_v<E, UiEvent::WrongCode>) {
          note_unsaved(app, log_session("in", "", false, "", "", std::nullopt, "Неверный код", 0, 0));
          emit_host(app, Json{{"kind", "wrong"}, {"code", app.host.code()}});
        } else if constexpr (std::is_same_v<E, UiEvent::Started>) {
          on_started(app, e);
        } else if constexpr (std::is_same_v<E, UiEvent::Ended>) {
          on_ended(app, e);
        } else if constexpr (std::is_same_v<E, UiEvent::Paused>) {
          const std::string code = app.host.code();
          const std::string secs = std::to_string(e.seconds);
          set_status(app, status_of("off", "5 неверных кодов — код сменён, пауза " + secs + " с"));
          emit_host(app, Json{{"kind", "paused"}, {"reason", secs}, {"code", code}});
        } else if constexpr (std::is_same_v<E, UiEvent::Reconnecting>) {
          set_status(app, status_of("busy", "Связь прервалась — жду восстановления"));
          emit_host(app, Json{{"kind", "reconnecting"}});
        } else if constexpr (std::is_same_v<E, UiEvent::TransferUpdate>) {
          count_transfer(app.host_counts, e.transfer.state, e.transfer.incoming);
          on_transfer(app, std::move(e.transfer), TransferSide::host);
        } else if constexpr (std::is_same_v<E, UiEvent::OfferGone>) {
          on_offer_gone(app);
        }
        // Monitors, special keys and offers concern the operator side only.
      },
      event.v);
}

}  // namespace tav
