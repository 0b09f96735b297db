#pragma once
// Host events that arrive before the application state exists wait here and are handed on, in
// their order, once it is registered; later events go straight through.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tav_engine/session/ui_event.h"

namespace tav {

// Made with std::make_shared: the thread that hands on held events keeps it alive.
class HeldEvents : public std::enable_shared_from_this<HeldEvents> {
 public:
  using Sink = std::function<void(tav_engine::UiEvent)>;

  // Any thread.
  void push(tav_engine::UiEvent event);
  // Sets where events go. Held events are handed on first, on a thread of their own, and events
  // arriving meanwhile queue behind them.
  void open(Sink sink);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<tav_engine::UiEvent> held_;
  Sink sink_;
  bool open_ = false;
};

}  // namespace tav
