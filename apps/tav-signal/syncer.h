#pragma once
// Takes appended data to the disk on a thread of its own, so that the event loop never waits for
// the disk: `ask` after an append; appends made while a sync runs ride along with the next one.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tav_signal {

class Syncer {
 public:
  Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;
  // Syncs what was asked for, then ends the thread.
  ~Syncer();

  // `file`: which file `fd` is (a new number for every file), so that one waiting sync serves
  // every append to it. The descriptor is duplicated: the caller may close its own at once.
  void ask(uint64_t file, int fd);

 private:
  struct Pending {
    uint64_t file;
    int fd;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tav_signal
