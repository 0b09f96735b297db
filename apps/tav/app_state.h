#pragma once
// The application's state: everything more than one handler needs, created once at start-up and
// kept for the life of the process. `host` and `identity` never change and are used without a lock;
// every other field has a lock of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "notices.h"
#include "shell/shell.h"
#include "tasks.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"
#include "tav_engine/update/ready.h"

namespace tav {

// One value behind its own lock. A handler holds it only for the step that reads, copies,
// replaces or uses the value.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using Clock = std::chrono::steady_clock;

// The rights the host's user granted in the banner.
struct Rights {
  bool control = true;
  bool clipboard = true;
  bool files = true;
};

struct Counts {
  uint32_t received = 0;
  uint32_t sent = 0;
};

// What the start-up found of this computer's identity files.
struct Identity {
  // The ID or key cannot be read: the host keeps away from the server and has no code to offer.
  bool blocked = false;
  // Where a damaged host key was moved when a new one replaced it.
  std::optional<std::filesystem::path> key_set_aside;
};

struct App {
  App(std::string id, tav_engine::service::HostService host_service, Shell& shell_ref, Identity found = {})
      : my_id(std::move(id)), host(std::move(host_service)), shell(shell_ref), identity(std::move(found)) {}

  // The ID operators reach this computer under: the stored one until the server confirms or
  // replaces it on registration (a server may bind this key to another ID than the stored one).
  Guarded<std::string> my_id;
  tav_engine::service::HostService host;
  Shell& shell;
  const Identity identity;

  Guarded<Json> status{Json{{"kind", ""}, {"text", "Подключаюсь к серверу…"}}};
  Guarded<std::optional<tav_engine::service::OperatorSession>> operator_session;
  Guarded<std::optional<std::pair<std::string, Clock::time_point>>> host_session;
  Guarded<std::optional<std::pair<std::string, std::string>>> pending;
  // Whether the waiting request's and the running host session's names come from a pass this
  // computer checked (else the operator's own device label, which anyone can set).
  Guarded<bool> pending_verified{false};
  Guarded<bool> host_verified{false};
  Guarded<std::string> host_device;
  Guarded<std::string> operator_device;
  Guarded<std::optional<Json>> last_session;
  Guarded<std::optional<Clock::time_point>> operator_started;
  Guarded<Json> transfer{nullptr};
  Guarded<std::optional<std::filesystem::path>> last_received;
  const std::string offer_side = "host";
  Guarded<Json> monitors{nullptr};
  Guarded<Json> special_keys{nullptr};
  Guarded<std::optional<tav_engine::update::Ready>> update;
  // Held while a build is being installed; true once one was installed and the program is ending.
  Guarded<bool> update_installed{false};
  // The main page's state record as the pages were last given it (compact JSON).
  Guarded<std::string> state_given;
  Guarded<Counts> host_counts;
  Guarded<Counts> operator_counts;
  const bool offer_image = false;
  // Rights withdrawn during the running host session: a new attempt for the same operator starts
  // with every right, so they are sent again when it comes back.
  Guarded<std::optional<Rights>> host_rights;
  // What the main window says about the program's own files until the user dismisses it.
  Notices notices;
  // The application's own background threads (banner watchdogs, update check, quit); released
  // first, so that none of them outlives the fields above.
  Tasks tasks;
};

}  // namespace tav
