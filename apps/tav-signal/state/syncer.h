#pragma once
// Takes appended data to the disk on a thread of its own, so that the event loop never waits for
// the disk: `ask` after an append; appends made while a sync runs ride along with the next one.
// What came of each sync is told back (`take_done`), and `wake_fd` becomes readable when there is
// news, so that a loop can wait for it beside its sockets.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tav_signal {

class Syncer {
 public:
  // How the disk is reached; a test puts a failing one in its place.
  using SyncFn = std::function<int(int fd)>;  // 0, or the errno of the failure
  explicit Syncer(SyncFn sync = {});
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  // Syncs what was asked for, then ends the thread.
  ~Syncer();

  // `file`: which file `fd` is (a new number for every file), so that one waiting sync serves
  // every append to it; `seq`: the number of the append, growing. The descriptor is duplicated:
  // the caller may close its own at once.
  void ask(uint64_t file, int fd, uint64_t seq);

  // A sync that ended: every append to `file` up to `seq` is on the disk, or, when `error` is not
  // 0, could not be brought there.
  struct Done {
    uint64_t file = 0;
    uint64_t seq = 0;
    int error = 0;
  };
  std::vector<Done> take_done();
  int wake_fd() const { return wake_fd_; }

 private:
  struct Pending {
    uint64_t file;
    int fd;
    uint64_t seq;
  };
  void run();

  SyncFn sync_;
  int wake_fd_ = -1;  // an eventfd
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  std::vector<Done> done_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tav_signal
