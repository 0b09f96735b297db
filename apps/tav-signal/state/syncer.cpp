/*
 * Runs data syncs of descriptors on a thread of its own and hands back each outcome, by file and
 * append number. `ask` queues a duplicate of the descriptor, or merges the request into one for
 * the same file not yet begun. `run` takes the whole queue, syncs and closes each duplicate
 * outside the lock, then adds the outcomes and bumps the eventfd. `take_done` empties the eventfd
 * and collects them.
 */
#include "syncer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tav_signal {

namespace {

// Retried on EINTR; gives 0, or the errno of the failure.
int fdatasync_errno(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

Syncer::Syncer(SyncFn sync)
    : sync_(sync ? std::move(sync) : SyncFn(fdatasync_errno)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { run(); }) {}

Syncer::~Syncer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Syncer::ask(uint64_t file, int fd, uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    // A sync not begun yet takes this append along.
    for (Pending& p : pending_)
      if (p.file == file) {
        p.seq = std::max(p.seq, seq);
        return;
      }
    // A duplicate of its own keeps the file open for the sync even if the caller closes its
    // descriptor meanwhile.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // A failed duplicate is reported at once as a failed sync carrying that errno.
    if (own < 0) {
      done_.push_back({file, seq, errno});
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t woke = ::write(wake_fd_, &one, sizeof one);
      return;
    }
    pending_.push_back({file, own, seq});
  }
  wake_.notify_one();
}

std::vector<Syncer::Done> Syncer::take_done() {
  uint64_t n;
  // The counter is drained before taking the list, so an outcome added afterwards bumps it again
  // and is not missed.
  [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &n, sizeof n);
  std::lock_guard lock(mutex_);
  return std::exchange(done_, {});
}

void Syncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    // Once stopped, requests still queued are synced first; the thread ends only when the queue is
    // empty.
    if (pending_.empty()) return;
    std::vector<Pending> now = std::move(pending_);
    pending_.clear();
    lock.unlock();
    std::vector<Done> done;
    for (const Pending& p : now) {
      done.push_back({p.file, p.seq, sync_(p.fd)});
      ::close(p.fd);
    }
    lock.lock();
    done_.insert(done_.end(), done.begin(), done.end());
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woke = ::write(wake_fd_, &one, sizeof one);
  }
}

}  // namespace tav_signal
