#pragma once
// Stand-ins for handlers that are still to come: page commands, host events and the update check.
// Each goes when the real one is wired in.
#include <string_view>

#include "app_state.h"
#include "tav_engine/session/ui_event.h"

namespace tav {

tav_engine::Result<Json> run_command(App& app, std::string_view name, const Json& args);
void on_host_event(App& app, tav_engine::UiEvent event);
void start_update_check(App& app);

}  // namespace tav
