#pragma once
// The operator side of the shell: one outgoing session as the engine reports it (toolbar window,
// recent list, the "operator" page event, the end sentence and the journal).
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "tav_engine/session/ui_event.h"

namespace tav {

void on_operator_event(App& app, const std::string& target_id, tav_engine::UiEvent event);

// The engine's end reason in the user's words, whether it is an error, and the field of the
// connect form it is about ("id", "code", or "" for neither): a note about a field goes once the
// user changes that field.
struct EndText {
  std::string sentence;
  bool error = false;
  std::string field;
};
EndText end_text(std::string_view reason);

// The toolbar's left edge: centred on the primary monitor, 100 without one.
double toolbar_x(const std::optional<Monitor>& monitor);

}  // namespace tav
