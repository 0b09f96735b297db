#include "lifecycle.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "data_check.h"
#include "held_events.h"
#include "host_events.h"
#include "lifecycle_link.h"
#include "notices.h"
#include "shell/tray.h"
#include "state_push.h"
#include "tav_engine/common/text.h"
#include "tav_engine/service/data.h"
#include "transfer_window.h"
#include "update_check.h"

namespace tav {

void show_main(App& app) {
  if (!app.shell.has_window("main")) return;
  app.shell.show("main");
  app.shell.unminimise("main");
  app.shell.focus("main");
}

void quit(App& app) {
  quit_program(app);
}

void files_dropped(App& app, std::vector<std::filesystem::path> paths) {
  const bool operating = app.operator_session.with([](const auto& session) { return session.has_value(); });
  send_files_to(app, operating ? "operator" : "host", std::move(paths));
}

tav_engine::Result<App*> setup(Shell& shell) {
  // The tray acts only once the state exists: its events wait on the event loop until this
  // function has returned.
  auto registered = std::make_shared<App*>(nullptr);
  auto tray = shell::Tray::start({
      .open =
          [registered] {
            if (*registered) show_main(**registered);
          },
      .quit =
          [registered] {
            if (*registered) quit(**registered);
          },
  });
  if (!tray) return tav_engine::fail(tray.error());

  DataCheck files = check_data_folder();
  const std::string& id = files.id;
  const bool synthetic = tav_engine::common::env_present("TAV_SYNTHETIC");
  auto held = std::make_shared<HeldEvents>();
  auto app_slot = std::make_shared<std::atomic<App*>>(nullptr);
  auto hooks = noting_hooks([app_slot] { return app_slot->load(); });
  if (files.blocked) {
    // No ID or key to register with: the host stays away from the server rather than take a new
    // identity. Its commands have nothing to act on.
    hooks.run = [](tav_engine::Args, tav_engine::EvSender,
                   tav_engine::EvReceiver rx) -> tav_engine::Result<std::string> {
      while (rx.recv()) {
      }
      return tav_engine::fail("нет ID");
    };
  }
  auto host = tav_engine::service::HostService::start_with_hooks(
      id, synthetic, synthetic, [held](tav_engine::UiEvent event) { held->push(std::move(event)); },
      std::move(hooks));

  // A host that cannot register has no code that anyone could use: none is printed.
  if (!files.blocked) print_id_and_code(id, host.code());

  // Never released: handlers on every thread use it until the process ends, and so the tray.
  auto* app = new App(id, std::move(host), shell,
                      Identity{.blocked = files.blocked.has_value(), .key_set_aside = files.key_set_aside});
  (void)tray->release();
  *registered = app;
  app_slot->store(app);
  if (files.blocked) set_status(*app, status_of("off", *files.blocked));
  for (auto& [key, text] : files.notices) give_notice(*app, std::move(key), std::move(text));
  held->open([app](tav_engine::UiEvent event) { on_host_event(*app, std::move(event)); });
  start_update_check(*app);
  start_state_push(*app);
  return app;
}

}  // namespace tav
