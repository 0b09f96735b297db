/*
 * Owns background jthreads, each marked done when its body returns; start prunes finished ones,
 * wait joins all, and the destructor requests stops.
 */
#include "tasks.h"

#include <atomic>
#include <condition_variable>
#include <utility>

namespace tav {

std::vector<Tasks::Entry> Tasks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

Tasks::~Tasks() {
  auto entries = take();
  // Joins happen when `entries` leaves scope.
  for (auto& e : entries) e.thread.request_stop();
  // jthread joins when destroyed.
}

void Tasks::wait() {
  for (auto& e : take()) e.thread.join();
}

void Tasks::start(std::function<void(std::stop_token)> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Entry> finished;
  std::lock_guard lock(mutex_);
  // Finished jthreads move to `finished`, joined when it is destroyed after the lock is released.
  std::erase_if(entries_, [&](Entry& e) {
    if (!e.done->load()) return false;
    finished.push_back(std::move(e));
    return true;
  });
  entries_.push_back(Entry{done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                             body(stop);
                             done->store(true);
                           })});
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds: the wait ends only on timeout or stop.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tav
