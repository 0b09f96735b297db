#pragma once
// Engine events on their way to the application's handlers. They queue here and a thread of the
// queue's own hands them on, in their order, so that the engine's thread never waits for a
// handler: a handler may wait for the window system's event loop (building a window does), which a
// busy machine can hold for seconds, and a session thread waiting with it sends nothing meanwhile
// (not even the answer the handler reacts to), so that the peer takes the silence for a lost
// connection. Events that arrive before the handlers are set wait for them.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tav_engine/session/ui_event.h"

namespace tav {

// Made with std::make_shared: the thread that hands on events keeps it alive.
class HeldEvents : public std::enable_shared_from_this<HeldEvents> {
 public:
  using Sink = std::function<void(tav_engine::UiEvent)>;

  // Any thread; never waits for the handler.
  void push(tav_engine::UiEvent event);
  // Sets where events go (once). Held events are handed on first, and events arriving meanwhile
  // queue behind them.
  void open(Sink sink);

 private:
  // With `mutex_` held: starts the thread that hands on what is queued, unless one runs already.
  // False when no thread could be started: the caller hands the events on itself.
  bool start_drain();
  void drain();

  std::mutex mutex_;
  std::deque<tav_engine::UiEvent> held_;
  Sink sink_;
  bool open_ = false;
  bool draining_ = false;
};

}  // namespace tav
