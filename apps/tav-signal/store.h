#pragma once
// The server's own files: the binding of every host ID to its key and the sources paused for
// wrong codes, so that a restart, also after a crash, gives every host its own ID back and a
// paused guesser stays paused (lines in `store_format.h`).
//
// Two kinds of file next to each other. The whole state ("<file>"), written now and then by a
// child process from a copy-on-write image of the server, so that the server never waits for it:
// to a temporary file, synced and renamed over the old one. And the journal of binding changes
// since ("<file>.journal-<N>"): a new or newly seen binding is appended before the host hears of
// it, and so outlives a crash of the server (and is synced to disk moments later). A new whole file starts a
// new journal; the older journals go once the whole file that holds them has landed. At start the whole file
// is read, then the journals in order.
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
  // journals wait to be folded into it.
  bool stale() const { return stale_ || !folding_.empty(); }
  // Bytes in the journal since the last whole file was begun.
  size_t journal_bytes() const { return journal_bytes_; }

  // Appends the bindings of `ids` as they stand in `bindings` (Bindings::take_changed) with one
  // write: once it returns they outlive a crash of the server, and moments later, synced by a
  // thread of their own, one of the machine.
  tav_engine::Result<void> journal(const Bindings& bindings, const std::vector<std::string>& ids);

  // Begins writing the whole state as it is now, in the background (nothing while a write runs).
  tav_engine::Result<void> begin_save(const Bindings& bindings, const WrongCodes& wrong,
                                      Clock::time_point now, int64_t unix_now);
  bool saving() const { return child_ > 0; }
  // The outcome of the background write once it has ended (nothing while it runs or none ran).
  std::optional<tav_engine::Result<void>> save_ended();
  // How long the last background write took.
  Clock::duration save_took() const { return save_took_; }
  // Writes the whole state now, after waiting for a background write.
  tav_engine::Result<void> save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                                int64_t unix_now);

  // The real path of the whole file.
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path journal_path(uint64_t n) const;
  tav_engine::Result<void> open_journal(uint64_t n);
  // The journals up to the current one are folded into the next whole file; a new one begins.
  tav_engine::Result<std::vector<uint64_t>> rotate();
  void folded(const std::vector<uint64_t>& journals);
  tav_engine::Result<void> wait_child(bool block, bool& ended);

  std::filesystem::path path_;
  int lock_fd_ = -1;  // "<file>.lock"
  int file_fd_ = -1;  // the whole file itself, locked too: a second name for it (a hard link) is caught
  int journal_fd_ = -1;
  uint64_t journal_no_ = 0;
  size_t journal_bytes_ = 0;
  std::vector<uint64_t> folding_;  // older journals still on disk
  std::unique_ptr<Syncer> syncer_ = std::make_unique<Syncer>();
  bool stale_ = false;
  // The background write.
  pid_t child_ = -1;
  int child_pipe_ = -1;  // its error text
  std::vector<uint64_t> child_folds_;
  Clock::time_point child_began_{};
  Clock::duration save_took_{};
};

}  // namespace tav_signal
