#pragma once
// The host side of the shell: what it does when the engine reports about the host sessions this
// computer runs in the background (status, the "host" page event, the main window, the banner,
// the journal).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.h"
#include "tav_engine/session/ui_event.h"

namespace tav {

void on_host_event(App& app, tav_engine::UiEvent event);

// The line "ID … код …" on standard error, both in groups of three digits.
void print_id_and_code(const std::string& id, const std::string& code);

// The status record {kind, text} the main page shows.
Json status_of(std::string kind, std::string text);
void set_status(App& app, Json record);

// The pass name, else the device text before the first " · ", else "Оператор".
std::string display_name(std::string_view name, std::string_view device);

// Every byte as "%XX" (upper-case hexadecimal), letters and digits included.
std::string percent_encode_all(std::string_view text);

// The top-left corner, in logical pixels, of a window of that size in the bottom right corner of
// the primary monitor's work area (the banner's place): 16 from its right and bottom, never left
// of or above it; (40, 40) without a monitor.
std::pair<double, double> corner_position(const std::optional<Monitor>& monitor, double width, double height);

// Builds the banner window for a running session; `verified`: the name comes from a checked pass.
tav_engine::Result<void> build_banner(App& app, const std::string& peer, bool verified,
                                      const std::string& device);

// Three seconds after a session started, opens the banner again if it is missing (one attempt).
void open_banner(App& app, std::string peer, bool verified, std::string device);

}  // namespace tav
