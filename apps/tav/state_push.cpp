/*
 * Keeps the text of the state last given to the pages, and on a background loop emits "state" only
 * when the freshly computed record dumps to different text.
 */
#include "state_push.h"

#include "commands.h"
#include "tav_engine/common/json.h"

namespace tav {

void state_given(App& app, const Json& record) {
  app.state_given.set(tav_engine::common::json_dump(record));
}

bool push_state_if_changed(App& app) {
  const Json record = state_record(app);
  std::string text = tav_engine::common::json_dump(record);
  // Records compare as dumped JSON text; the new text replaces the old only when they differ.
  const bool changed = app.state_given.with([&](std::string& given) {
    if (given == text) return false;
    given = std::move(text);
    return true;
  });
  if (changed) app.shell.emit("state", record);
  return changed;
}

void start_state_push(App& app) {
  app.tasks.start([&app](std::stop_token stop) {
    while (sleep_for(stop, kStatePeriod)) push_state_if_changed(app);
  });
}

}  // namespace tav
