#include "tav_engine/transfer/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tav_engine/common/siphash.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine::transfer {

namespace fs = std::filesystem;

namespace {

// `bytes_hash` of a saved file, read back; 0 when it is larger than CHECKSUM_LIMIT or unreadable.
uint64_t file_checksum(const fs::path& p, uint64_t size) {
  if (size > CHECKSUM_LIMIT) return 0;
  File f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return 0;
  common::SipHash13 h;
  h.write_u64_le(size);
  std::vector<uint8_t> buf(65'536);
  uint64_t at = 0;
  while (at < size) {
    auto n = f.read_at(at, buf);
    if (!n || *n == 0) return 0;
    h.write(std::span(buf).first(*n));
    at += *n;
  }
  return h.finish();
}

}  // namespace

DiskQueue::DiskQueue(std::function<void()> wake) : wake_(std::move(wake)), thread_([this] { run(); }) {}

DiskQueue::~DiskQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DiskQueue::open(uint64_t key, fs::path folder, std::string name) {
  push(Job{.kind = Job::Open, .key = key, .folder = std::move(folder), .name = std::move(name)});
}

void DiskQueue::write(uint64_t key, Bytes bytes) {
  push(Job{.kind = Job::Write, .key = key, .bytes = std::move(bytes)});
}

void DiskQueue::finish(uint64_t key, uint64_t size) {
  push(Job{.kind = Job::Finish, .key = key, .size = size});
}

void DiskQueue::drop(uint64_t key) {
  {
    // What is still queued for the file is of no use any more: a cancelled file costs no writes.
    std::lock_guard lock(mu_);
    std::erase_if(jobs_, [&](const Job& j) {
      if (j.key != key) return false;
      queued_ -= j.cost();
      return true;
    });
  }
  room_.notify_all();
  push(Job{.kind = Job::Drop, .key = key});
}

void DiskQueue::push(Job job) {
  {
    std::unique_lock lock(mu_);
    // A disk far slower than the peer sends: the session waits as it would for its own write,
    // rather than holding without bound what the peer sends.
    room_.wait(lock, [&] { return queued_ == 0 || queued_ + job.cost() <= DISK_BACKLOG; });
    queued_ += job.cost();
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void DiskQueue::flush() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queued_ == 0; });
}

std::vector<DiskResult> DiskQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(results_, {});
}

void DiskQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    auto result = perform(job);
    lock.lock();
    queued_ -= job.cost();
    const bool first = result && results_.empty();
    if (result) results_.push_back(std::move(*result));
    room_.notify_all();
    if (first && wake_) {
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
  lock.unlock();
  discard();  // a file still open at the end was never completed
}

std::optional<DiskResult> DiskQueue::perform(Job& job) {
  const bool mine = current_ && current_->key == job.key;
  switch (job.kind) {
    case Job::Open: {
      discard();
      if (job.folder.empty()) job.folder = inbox();
      std::error_code ec;
      fs::create_directories(job.folder, ec);  // a failure shows in the creation
      auto made = create_free(job.folder, job.name + ".part", &names_);
      if (!made) {
        return DiskResult{job.key, DiskResult::Failed{
                                       "не удалось создать файл: " + made.error().text(),
                                       "на том компьютере не удалось создать файл: " + made.error().plain()}};
      }
      current_ = Current{job.key, std::move(made->first), std::move(job.folder), std::move(job.name),
                         std::move(made->second)};
      return std::nullopt;
    }
    case Job::Write: {
      if (!mine) return std::nullopt;  // its creation or an earlier write failed
      if (auto r = current_->file.write_all(job.bytes); !r) return write_failed(r.error());
      return std::nullopt;
    }
    case Job::Finish: {
      if (!mine) return std::nullopt;
      // Whole on the disk before it is said to be saved: a disk that fills up late says so here.
      // An empty file holds nothing to put there (a flood of them costs no syncs).
      if (job.size == 0) {
        current_->file.close();
      } else if (auto r = current_->file.sync_close(); !r) {
        return write_failed(common::sys_text(r.error()));
      }
      Current c = std::move(*current_);
      current_.reset();
      mark_foreign(c.partial);  // the mark moves with the rename
      auto final_path = rename_free(c.partial, c.folder, c.name, &names_);
      if (!final_path) {
        ::unlink(c.partial.c_str());
        return DiskResult{job.key, DiskResult::Failed{"не удалось сохранить: " + final_path.error().text(),
                                                      "на том компьютере не удалось сохранить файл: " +
                                                          final_path.error().plain(),
                                                      false}};
      }
      return DiskResult{job.key, DiskResult::Saved{*final_path, file_checksum(*final_path, job.size)}};
    }
    case Job::Drop:
      if (mine) discard();
      return std::nullopt;
  }
  return std::nullopt;
}

DiskResult DiskQueue::write_failed(const std::string& why) {
  const uint64_t key = current_->key;
  const std::string where = current_->folder.string();
  discard();
  return DiskResult{key, DiskResult::Failed{"не удалось записать в папку " + where + ": " + why,
                                            "на том компьютере не удалось записать файл: " + why}};
}

void DiskQueue::discard() {
  if (!current_) return;
  current_->file.close();
  ::unlink(current_->partial.c_str());
  current_.reset();
}

}  // namespace tav_engine::transfer
