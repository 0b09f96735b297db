#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu over the dbusmenu
// protocol: activating the item (the left click) opens, the menu holds "Открыть" and "Выйти".
// It registers with the desktop's StatusNotifierWatcher whenever one is (or comes) present.
// Lives on the event loop: build, use and release it there.
#include <functional>
#include <memory>

#include "tav_engine/result.h"

namespace tav::shell {

class Tray {
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void()> quit;
  };
  // On the bus of the running application.
  static tav_engine::Result<std::unique_ptr<Tray>> start(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tav::shell
