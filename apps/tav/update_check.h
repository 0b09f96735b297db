#pragma once
// Self-update from the shell's side: the background check, the busy test that keeps updates away
// from connections, and installing a ready build.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "app_state.h"
#include "tav_engine/result.h"
#include "tav_engine/update/ready.h"
#include "tav_version.h"

namespace tav {

// What the check needs of the update module.
struct Updater {
  // False when the program carries no update key: nothing could be verified, so nothing is
  // checked.
  bool has_key = true;
  // Checks the update site for a build newer than `version`; nullopt: nothing newer. `busy`
  // stops a download that a starting session would disturb.
  std::function<tav_engine::Result<std::optional<tav_engine::update::Ready>>(
      const std::string& version, const std::filesystem::path& folder, std::function<bool()> busy)>
      fetch;
  // Puts the build in place of the running program and starts it. Slow: hashes and copies.
  std::function<tav_engine::Result<void>(const tav_engine::update::Ready&)> apply;
};
Updater product_updater();

// True while a host session runs, a request waits for an answer or an operator session exists.
bool session_busy(App& app);

// {version, notes}.
Json update_msg(const tav_engine::update::Ready& ready);

// Installs the ready build and ends the program; the error text otherwise, which is also logged
// («обновление: …»). One installation at a time; once one has succeeded, a later call installs
// nothing more and succeeds. Slow: never call it on the event-loop thread.
tav_engine::Result<void> apply_update(App& app, const Updater& updater);

// Starts the update-check thread (first check after 15 s); without an update key built in, none.
void start_update_check(App& app);

// The body of the update-check thread: `wait` sleeps the given time and answers false when the
// thread is to end. It first deletes the download the running version was installed from.
void update_check_loop(App& app, const Updater& updater,
                       const std::function<bool(std::chrono::seconds)>& wait);

}  // namespace tav
