/*
 * A worker thread started by the constructor takes queued descriptors in batches, fdatasyncs and
 * closes each outside the lock, and the destructor stops it only once the queue is empty.
 */
#include "syncer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tav_signal {

// `thread_` is the last member, so the mutex, condition and queue exist before `run` starts.
Syncer::Syncer() : thread_([this] { run(); }) {}

Syncer::~Syncer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Syncer::ask(uint64_t file, int fd) {
  {
    std::lock_guard lock(mutex_);
    if (std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.file == file; }))
      return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    pending_.push_back({file, own});
  }
  wake_.notify_one();
}

void Syncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    std::vector<Pending> now = std::move(pending_);
    pending_.clear();
    lock.unlock();
    for (const Pending& p : now) {
      ::fdatasync(p.fd);
      ::close(p.fd);
    }
    lock.lock();
  }
}

}  // namespace tav_signal
