#pragma once
// How the server keeps what must outlive it, apart from what the messages mean: the bindings and
// the wrong-code records go into the journal as they change, a new binding reaches the disk
// before its host hears of it, the whole file is written again in the background when it is due
// (less often while writes keep failing), and what is old is forgotten by the server's own count
// of days. Without a file (`--no-bindings`) it keeps nothing and every binding is told at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "days.h"
#include "diag_every.h"
#include "store.h"
#include "tav_engine/common/json.h"
#include "wrong_codes.h"

namespace tav_signal {

class Keeping {
 public:
  using Clock = std::chrono::steady_clock;

  Keeping(Bindings& bindings, WrongCodes& wrong);

  // Reads the server's file (and its journals) into the tables and keeps it locked.
  tav_engine::Result<void> open(const std::string& file);
  // The day by which IDs are seen and forgotten.
  uint32_t today(Clock::time_point now) const { return days_.today(now); }

  // Puts the bindings' changes into the journal: its ticket, none when it could not be written.
  std::optional<Store::Ticket> journal_bindings();
  // Puts what the last verdict changed of the wrong-code records into the journal.
  void journal_wrong_codes(Clock::time_point now);

  // A registration of host connection `conn` bound `id`, a new binding when the bindings grew
  // past `before`. `Now`: its host may hear of it; `AfterSync`: it waits for the disk and comes
  // back from `synced`; `Never`: it could not be written, and is undone.
  enum class Told { Now, AfterSync, Never };
  Told bound(size_t before, const std::string& id, uint64_t conn, tav_engine::common::Json msg);
  // Readable when journal appends have reached the disk (-1 without a file).
  int sync_fd() const { return store_ ? store_->sync_fd() : -1; }
  // The registrations whose wait for the disk ended: `landed`, or undone (their bindings forgotten).
  struct Ended {
    uint64_t conn = 0;
    tav_engine::common::Json msg;
    bool landed = false;
  };
  std::vector<Ended> synced();

  // Forgets what is old (a bounded piece at a time) and writes the whole file when it is due;
  // called about once a second.
  void tick(Clock::time_point now);
  // Writes the whole file now, if anything is not in it yet (at the end, and for tests).
  void flush();

 private:
  struct Unsynced {
    Store::Ticket ticket;
    uint64_t conn = 0;
    std::string id;  // the ID bound
    tav_engine::common::Json msg;
  };
  void keep_store(Clock::time_point now);
  void store_ended(const tav_engine::Result<void>& saved, Clock::time_point now);

  Bindings& bindings_;
  WrongCodes& wrong_;
  ServiceDays days_;  // what forgetting counts by, never the wall clock alone
  std::optional<Store> store_;
  std::vector<Unsynced> unsynced_;
  bool dirty_ = false;  // a journal append failed: the next whole file takes what it missed
  Clock::time_point save_after_{};
  Clock::duration save_backoff_{};  // after failed writes, growing while they keep failing
  // Faults of the file, logged for as long as they last.
  DiagEvery journal_failed_, save_failed_, sync_failed_;
  Clock::time_point swept_at_{};
  bool forgetting_ = false;  // a walk through the IDs for those unseen too long is under way
};

}  // namespace tav_signal
