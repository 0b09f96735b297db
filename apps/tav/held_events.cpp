#include "held_events.h"

#include <system_error>
#include <thread>

namespace tav {

void HeldEvents::push(tav_engine::UiEvent event) {
  bool started;
  {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(event));
    started = start_drain();
  }
  if (!started) drain();
}

void HeldEvents::open(Sink sink) {
  bool started;
  {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    open_ = true;
    started = start_drain();
  }
  if (!started) drain();
}

bool HeldEvents::start_drain() {
  if (!open_ || draining_ || held_.empty()) return true;
  draining_ = true;
  try {
    std::thread([self = shared_from_this()] { self->drain(); }).detach();
    return true;
  } catch (const std::system_error&) {
    // Out of threads: the events are handed on by the caller as they come, late rather than lost.
    return false;
  }
}

void HeldEvents::drain() {
  std::unique_lock lock(mutex_);
  while (!held_.empty()) {
    auto event = std::move(held_.front());
    held_.pop_front();
    lock.unlock();
    sink_(std::move(event));
    lock.lock();
  }
  draining_ = false;
}

}  // namespace tav
