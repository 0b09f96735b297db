#pragma once
// What the façade threads call outside themselves. The product wires the real session, clock,
// report store and viewer; tests give their own to drive the threads' decisions.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tav_engine/result.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/ev.h"
#include "tav_engine/viewer_win/window_end.h"

namespace tav_engine::service {

using RunFn = std::function<Result<std::string>(Args, EvSender, EvReceiver)>;

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual Instant now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<ServiceClock> real_clock();

// The slot through which commands reach the running attempt; empty between attempts.
class EvSlot {
 public:
  void put(EvSender tx) {
    std::lock_guard lock(mu_);
    tx_ = std::move(tx);
  }
  void clear() {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  // Sends into the running attempt; nothing happens between attempts.
  void post(Ev ev) {
    std::lock_guard lock(mu_);
    if (tx_) tx_.send(std::move(ev));
  }

 private:
  std::mutex mu_;
  EvSender tx_;
};

struct ViewerHooks {
  // Starts the viewer window thread with its title, an input sink and a callback told once how
  // the window went (viewer_win::run). The handle owns that thread: releasing it closes the window
  // and waits for the thread to end.
  std::function<std::shared_ptr<void>(std::string title, std::function<void(input::RemoteInput)> input,
                                      std::function<void(viewer_win::WindowEnd)> closed)>
      open;
  // Closes the viewer window, if one is open.
  std::function<void()> close;
  // Tells the viewer window the size of the host's screen its pictures show, once the host has
  // listed its monitors: the window appears at the size it keeps for it before the first picture.
  std::function<void(uint64_t w, uint64_t h)> screen;
};

struct Hooks {
  RunFn run;
  std::shared_ptr<ServiceClock> clock;
  std::function<void(std::string_view report)> save_report;
  // Keeps the ID the server reaches this host under (service::store_id when unset).
  std::function<void(const std::string& id)> store_id;
  ViewerHooks viewer;
};

// The product's hooks: the real session, clock, report store and viewer window.
Hooks product_hooks();

}  // namespace tav_engine::service
