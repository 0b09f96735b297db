#pragma once
// Received files are created, written and saved on a thread of their own, so that a slow disk or a
// flood of small files never holds up the session thread that receives them (its video, input and
// pings). Jobs run one after another in the order they were queued; results wait until the owner
// takes them, and the owner is woken when the first one of a batch is ready.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tav_engine/common/bytes.h"
#include "tav_engine/transfer/file.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine::transfer {

// Bytes of queued work at most before a new job waits for room (each job counts at least
// JOB_COST, so that many empty files are bounded as well).
inline constexpr size_t DISK_BACKLOG = 32 * 1024 * 1024;
inline constexpr size_t JOB_COST = 256;
// Saved files up to this size are read back for the checksum of the receive log.
inline constexpr uint64_t CHECKSUM_LIMIT = 67'108'864;

// What became of one file; `key` is the one the owner gave `open`.
struct DiskResult {
  // Written whole and moved to its final name. `checksum` is `bytes_hash` of the contents, 0 when
  // the file is larger than CHECKSUM_LIMIT or could not be read back.
  struct Saved {
    std::filesystem::path path;
    uint64_t checksum = 0;
  };
  // The file is gone (its partial file deleted). `reason` is this computer's user's text, naming
  // the folder: "не удалось создать файл: …" and "не удалось записать в папку …: …" while it was
  // received or put on the disk (`while_received`), "не удалось сохранить: …" when the final move
  // failed. `told` is the same for the sender, without this computer's paths.
  struct Failed {
    std::string reason;
    std::string told;
    bool while_received = true;
  };
  uint64_t key = 0;
  std::variant<Saved, Failed> v;
};

class DiskQueue {
 public:
  // `wake` is called on the queue's thread when a result is ready and none was waiting before.
  explicit DiskQueue(std::function<void()> wake);
  // Runs what is queued (complete files are saved), deletes the partial file of a file that was
  // not finished, and ends the thread.
  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Creates `name` + ".part" at a free path in `folder` (the folder and its parents made first;
  // an empty `folder` stands for `inbox()`).
  // Only one file is open at a time: a new one ends an unfinished one as `drop` would.
  void open(uint64_t key, std::filesystem::path folder, std::string name);
  // Appends to the open file.
  void write(uint64_t key, Bytes bytes);
  // The file is complete at `size` bytes: put on the disk, closed, marked as coming from the
  // Internet and moved to a free path for its name in its folder.
  void finish(uint64_t key, uint64_t size);
  // Abandons the file: its queued jobs are forgotten and its partial file deleted. No result.
  void drop(uint64_t key);
  // Waits until every queued job has run.
  void flush();
  // The results since the last call, in the order of their files.
  std::vector<DiskResult> take();

 private:
  struct Job {
    enum Kind { Open, Write, Finish, Drop } kind = Open;
    uint64_t key = 0;
    std::filesystem::path folder;
    std::string name;
    Bytes bytes;
    uint64_t size = 0;
    size_t cost() const { return std::max(bytes.size(), JOB_COST); }
  };
  // The file being written; only the queue's thread touches it.
  struct Current {
    uint64_t key = 0;
    std::filesystem::path partial, folder;
    std::string name;
    File file;
  };

  void push(Job job);
  void run();
  std::optional<DiskResult> perform(Job& job);
  // Ends the open file after a failed write or sync: its partial file is deleted.
  DiskResult write_failed(const std::string& why);
  void discard();

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;    // new jobs, the end
  std::condition_variable room_;  // a job done: room in the backlog, maybe idle
  std::deque<Job> jobs_;
  size_t queued_ = 0;  // cost of the queued jobs and of the one running
  bool stopping_ = false;
  std::vector<DiskResult> results_;
  std::optional<Current> current_;
  NameMemory names_;  // only the queue's thread touches it
  std::thread thread_;
};

}  // namespace tav_engine::transfer
