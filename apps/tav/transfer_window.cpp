#include "transfer_window.h"

#include <algorithm>
#include <type_traits>

#include "host_events.h"

namespace tav {

using tav_engine::TransferState;

Json transfer_record(const tav_engine::Transfer& item) {
  Json record{{"incoming", item.incoming}, {"name", item.name}, {"done", item.done}, {"total", item.total},
              {"left", item.left},         {"reason", nullptr}, {"path", false}};
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TransferState::Running>) {
          record["state"] = "running";
        } else if constexpr (std::is_same_v<S, TransferState::Done>) {
          record["state"] = "done";
          record["path"] = s.path.has_value();
        } else {
          record["state"] = "failed";
          record["reason"] = s.reason;
        }
      },
      item.state.v);
  return record;
}

double transfer_x(const std::optional<Monitor>& m) {
  if (!m || !(m->scale > 0)) return 600;
  return std::max(0.0, m->width / m->scale - 460);
}

void on_transfer(App& app, tav_engine::Transfer item, TransferSide side) {
  if (auto* done = std::get_if<TransferState::Done>(&item.state.v); done && done->path) {
    app.last_received.set(*done->path);
  }
  Json record = transfer_record(item);
  const bool window_up = app.shell.has_window("transfer");
  // Files received while the window is up: several arriving one after another are counted, the
  // window naming the last.
  const bool received = item.incoming && record["path"] == Json(true);
  app.transfer.with([&](Json& last) {
    uint64_t count = window_up && last.is_object() ? last.value("received", uint64_t{0}) : 0;
    record["received"] = count + (received ? 1 : 0);
    // Which report the window shows, for its timer's close (close_transfer_window).
    record["seq"] = (last.is_object() ? last.value("seq", uint64_t{0}) : uint64_t{0}) + 1;
    last = record;
  });
  if (!window_up) {
    // A report of the other side may have built it meanwhile: a taken label is no error here.
    constexpr double width = 440, height = 68;
    const auto monitor = app.shell.primary_monitor();
    WindowSpec window = strip_window("transfer", "transfer.html", "Tavro — передача", width, height,
                                     transfer_x(monitor), 96, false);
    if (side == TransferSide::host) {
      // The host's in the screen's bottom right corner above the banner, as notifications lie:
      // at the top right it covered the title bar buttons and the header of the main window.
      auto [x, y] = corner_position(monitor, width, height);
      window.x = x;
      window.y = y;
      window.keep_bottom_right = true;
      // Nor may it cover the main window's buttons where a person has moved it into that corner.
      window.clear_of_main = true;
    } else {
      // Above the operator's viewer in full screen too, where it would be hidden otherwise, and
      // over its picture, below the toolbar, whose buttons it would cover beside it.
      window.above_viewer = true;
      window.over_picture = true;
    }
    (void)app.shell.build_window(window);
  }
  app.shell.emit("transfer", record);
}

void count_transfer(Guarded<Counts>& counts, const TransferState& state, bool incoming) {
  if (!std::holds_alternative<TransferState::Done>(state.v)) return;
  counts.with([&](Counts& c) { ++(incoming ? c.received : c.sent); });
}

void on_offer_gone(App& app) {
  app.shell.emit("offer", nullptr);
  const bool was_offer = app.transfer.with([](Json& t) {
    if (!t.is_object() || t.value("state", Json()) != Json("offer")) return false;
    t = nullptr;
    return true;
  });
  if (was_offer && app.shell.has_window("transfer")) app.shell.close("transfer");
}

void send_files_to(App& app, std::string_view side, std::vector<std::filesystem::path> paths) {
  if (side == "operator") {
    app.operator_session.with([&](auto& session) {
      if (session) session->send_files(std::move(paths));
    });
    return;
  }
  app.host.send_files(std::move(paths));
}

void pick_files(App& app, std::string side) {
  app.shell.pick_files([&app, side = std::move(side)](std::vector<std::filesystem::path> chosen) {
    std::erase_if(chosen, [](const auto& p) { return p.empty(); });
    if (!chosen.empty()) send_files_to(app, side, std::move(chosen));
  });
}

void take_offer(App& app) {
  const bool operator_side = app.offer_side == "operator";
  if (app.offer_image) {
    if (operator_side) {
      app.operator_session.with([](auto& session) {
        if (session) session->take_image();
      });
    } else {
      app.host.take_image();
    }
    return;
  }
  app.shell.pick_folder("Куда сохранить", [&app, operator_side](std::optional<std::filesystem::path> folder) {
    if (!folder) return;
    if (operator_side) {
      app.operator_session.with([&](auto& session) {
        if (session) session->save_offer(std::move(*folder));
      });
    } else {
      app.host.save_offer(std::move(*folder));
    }
  });
}

}  // namespace tav
