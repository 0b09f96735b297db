#pragma once
// The server's own files: the binding of every host ID to its key and the sources paused for
// wrong codes, so that a restart, also after a crash, gives every host its own ID back and a
// paused guesser stays paused (lines in `store_format.h`).
//
// Two kinds of file next to each other. The whole state ("<file>"), written now and then by a
// child process from a copy-on-write image of the server, so that the server never waits for it:
// to a temporary file, synced and renamed over the old one. The writer runs at a low priority,
// dies with the server, and keeps the lock while it runs: a server started after a crash ends a
// writer left behind (and says so). And the journal of changes since ("<file>.journal-<N>"):
// a new or newly seen binding, and a paused source's record as it changes, is appended before it
// takes effect for the outside, and so outlives a crash of the server; a thread syncs it to the
// disk moments later, and a new ID is told to its host only once it is there. A new whole file
// starts a new journal; the older journals go once the whole file that holds them has landed. At
// start the whole file is read, then the journals in order.
//
// A sync that fails may have lost any of the file's pages that were not yet on the disk, and the
// system tells it only once: nothing written to that file that had not landed before lands later,
// whatever later syncs of it say. Appends go to a new journal; while syncs keep failing, one that
// never landed anything is copied to a new file of the same name (after waits that grow from a
// second to half a minute) rather than leaving another file each time, and no whole file begins
// that would start one.
//
// A file that does not read cleanly is kept aside for the administrator ("<file>.damaged-<UTC
// time>") and logged; what could be read of it stays. A whole file of which nothing at all
// reads is no file of this server: it stays untouched and the server does not start, rather than
// give away IDs it no longer knows. Files are found by the real path (symlinks resolved) and
// locked while a server uses them: two servers never share one, however its path is written.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "syncer.h"
#include "tav_engine/result.h"
#include "wrong_codes.h"

namespace tav_signal {

class Store {
 public:
  using Clock = std::chrono::steady_clock;
  // Locks the file (its folder is made when missing) and reads it, and its journals, into
  // `bindings` and `wrong`.
  static tav_engine::Result<Store> open(const std::filesystem::path& path, Bindings& bindings,
                                        WrongCodes& wrong, Clock::time_point now, int64_t unix_now);
  Store(Store&& o) noexcept;
  Store& operator=(Store&&) = delete;
  // Waits for a whole file being written.
  ~Store();

  // Whether the whole file must be written anew soon: it was damaged or of the older form, or
  // journals wait to be folded into it (also one whose sync failed).
  bool stale() const { return stale_ || !folding_.empty(); }
  // Bytes in the journal since the last whole file was begun.
  size_t journal_bytes() const { return journal_bytes_; }

  // An append to the journal on its way to the disk.
  struct Ticket {
    uint64_t file = 0;  // which journal file: a new number for each one opened, also under an old name
    uint64_t seq = 0;   // 0: nothing was appended
  };
  // Appends the bindings of `ids` as they stand in `bindings` (Bindings::take_changed) with one
  // write: once it returns they outlive a crash of the server, and once `landed` says so, synced by
  // a thread of their own, one of the machine.
  tav_engine::Result<Ticket> journal(const Bindings& bindings, const std::vector<std::string>& ids);
  // Appends records of paused sources as they stand now (a record without a pause: cleared).
  tav_engine::Result<Ticket> journal(const std::vector<WrongCodes::Saved>& records);
  // Whether an append is on the disk: true, false when it could not be brought there (a sync of
  // its file failed before one showed it landed), nothing while its sync runs.
  std::optional<bool> landed(const Ticket& t) const;
  // Readable when syncs have ended: `take_syncs` then takes them in (the texts of those that failed).
  int sync_fd() const { return syncer_->wake_fd(); }
  std::vector<std::string> take_syncs();

  // Begins writing the whole state as it is now, in the background (nothing while a write runs):
  // the journal is begun anew once the writer runs.
  tav_engine::Result<void> begin_save(const Bindings& bindings, const WrongCodes& wrong,
                                      Clock::time_point now, int64_t unix_now);
  bool saving() const { return child_ > 0; }
  // The outcome of the background write once it has ended (nothing while it runs or none ran).
  std::optional<tav_engine::Result<void>> save_ended();
  // How long the last background write took.
  Clock::duration save_took() const { return save_took_; }
  // Writes the whole state now, in place of a background write still running.
  tav_engine::Result<void> save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                                int64_t unix_now);

  // How the store reaches the system where faults cannot be provoked for real: a test puts a
  // failing fork or sync, and a clock of its own, in place.
  struct Sys {
    std::function<pid_t()> fork;
    Syncer::SyncFn sync;
    std::function<Clock::time_point()> now;
  };
  void use(const Sys& sys);

  // The real path of the whole file.
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, int lock_fd);
  std::filesystem::path journal_path(uint64_t n) const;
  tav_engine::Result<void> open_journal(uint64_t n);
  tav_engine::Result<Ticket> append(const std::string& text);
  // The current journal, whose syncs failed, copied to a new file under its name.
  tav_engine::Result<void> renew_journal();
  Clock::time_point now() const { return sys_.now ? sys_.now() : Clock::now(); }
  // The journals up to the current one are folded into the next whole file; a new one begins
  // unless the current one is empty.
  tav_engine::Result<std::vector<uint64_t>> rotate();
  void folded(const std::vector<uint64_t>& journals);
  tav_engine::Result<void> wait_child(bool block, bool& ended);
  // Ends the background write at once (its journals wait for the next).
  void end_child();
  // Notes in the lock file who holds it: this server, and its writer while one runs.
  void note_holders(pid_t writer);

  std::filesystem::path path_;
  int lock_fd_ = -1;  // "<file>.lock"
  int file_fd_ = -1;  // the whole file itself, locked too: a second name for it (a hard link) is caught
  int journal_fd_ = -1;
  uint64_t journal_no_ = 0;
  size_t journal_bytes_ = 0;
  std::vector<uint64_t> folding_;  // older journals still on disk
  Sys sys_;
  std::unique_ptr<Syncer> syncer_ = std::make_unique<Syncer>();
  uint64_t seq_ = 0;  // appends so far
  // What the syncs of each journal file said, by its Ticket::file.
  struct JournalFile {
    uint64_t journal = 0;  // its number
    uint64_t landed = 0;   // appends to it up to this one are on the disk
    bool failed = false;   // a sync failed: nothing more of it lands
  };
  std::map<uint64_t, JournalFile> files_;
  uint64_t file_ = 0;  // the current journal's
  uint64_t files_opened_ = 0;
  bool sync_failing_ = false;  // the last sync that ended failed
  Clock::duration renew_wait_{};
  Clock::time_point renew_at_{};
  bool stale_ = false;
  // The background write.
  pid_t child_ = -1;
  int child_pipe_ = -1;    // its error text
  std::string child_tmp_;  // its temporary file, removed when the writer ends without renaming it
  std::vector<uint64_t> child_folds_;
  Clock::time_point child_began_{};
  Clock::duration save_took_{};
};

}  // namespace tav_signal
