#include "held_events.h"

#include <thread>

namespace tav {

void HeldEvents::push(tav_engine::UiEvent event) {
  std::unique_lock lock(mutex_);
  if (!open_) {
    held_.push_back(std::move(event));
    return;
  }
  lock.unlock();
  sink_(std::move(event));
}

void HeldEvents::open(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  if (held_.empty()) {
    open_ = true;
    return;
  }
  // Engine events are handled off the event loop.
  std::thread([self = shared_from_this()] { self->drain(); }).detach();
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
  open_ = true;
}

}  // namespace tav
