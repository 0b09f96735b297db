#pragma once
// Plain notices of the main window about the program's own files: what went wrong with them and
// what it changed for the user. Each is given once per run and stays until the user dismisses it.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "tav_engine/common/json.h"
#include "tav_engine/result.h"
#include "tav_engine/service/hooks.h"

namespace tav {

struct App;

class Notices {
 public:
  // False when a notice with this key was already given in this run (dismissed or not).
  bool add(std::string key, std::string text);
  // Shows the notice with this text from now on: in the place of one with the same key, else as
  // the newest, even when one with this key was given and dismissed before.
  void put(std::string key, std::string text);
  // Hides the notice; it is not given again in this run (but by `put`).
  void dismiss(std::string_view key);
  // The notices not dismissed, oldest first: [{key, text}].
  tav_engine::common::Json list() const;

 private:
  struct Notice {
    std::string key;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Notice> shown_;
  std::set<std::string, std::less<>> given_;
};

// Gives a notice and sends the page event "notices" with the list.
void give_notice(App& app, std::string key, std::string text);
// Puts a notice that replaces what an earlier one with this key said, and sends "notices".
void replace_notice(App& app, std::string key, std::string text);
// The user dismissed a notice: the list goes to the pages again.
void dismiss_notice(App& app, std::string_view key);

// A record of this computer's sessions (journal, report, recent list) was not saved: the reason
// goes to the log every time, and the main window says once that records cannot be saved.
void note_unsaved(App& app, const tav_engine::Result<void>& saved);
void note_unsaved(App& app, const std::string& reason);

// The product's engine hooks, with a session report that cannot be saved logged and noted in the
// application that `app` gives (none yet: logged only).
tav_engine::service::Hooks noting_hooks(std::function<App*()> app);

}  // namespace tav
