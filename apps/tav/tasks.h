#pragma once
// Background threads that belong to the application: each gets a stop token, and releasing the
// owner asks every thread to stop and waits for it. Their waits end early when asked to stop.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tav {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  // Runs `body` on a new thread. Threads that have finished are joined here.
  void start(std::function<void(std::stop_token)> body);
  // Waits until every thread started so far has finished by itself.
  void wait();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Entry> take();

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Sleeps for `d` or until a stop is requested; false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace tav
