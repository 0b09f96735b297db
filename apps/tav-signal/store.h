#pragma once
// The server's own file: the binding of every host ID to its key and the sources paused for
// wrong codes, so that a restart gives every host its own ID back and a paused guesser stays
// paused. Text, one record a line:
//
//   tav-signal 1
//   b <id> <key Base64> <day last seen, days since 1970>
//   p <host> <a|w> <source or network> <wrong in a row> <pauses> <paused until> <last wrong> <owner>
//   <guessers>
//
// (times in Unix seconds; host, source, network and owner as 64-bit digests in hex, `WrongCodes`;
// the older form `p <id> <s|n|*> <source, network or *> …` without the last two fields reads too). Written
// whole to a temporary file, synced and renamed over the old one. A file that does not read cleanly is moved
// aside for the administrator and logged; what could be read of it stays. The file is locked while a server
// uses it: two servers never share one.
#include <chrono>
#include <filesystem>
#include <string>

#include "bindings.h"
#include "tav_engine/result.h"
#include "wrong_codes.h"

namespace tav_signal {

class Store {
 public:
  using Clock = std::chrono::steady_clock;
  // Locks the file (its folder is made when missing) and reads it into `bindings` and `wrong`.
  static tav_engine::Result<Store> open(const std::filesystem::path& path, Bindings& bindings,
                                        WrongCodes& wrong, Clock::time_point now, int64_t unix_now);
  Store(Store&& o) noexcept;
  Store& operator=(Store&&) = delete;
  ~Store();

  // Whether the file must be written anew at once (it was damaged, or of the older form).
  bool stale() const { return stale_; }
  tav_engine::Result<void> save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                                int64_t unix_now);
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}

  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool stale_ = false;
};

// The text of the file (what `save` writes).
std::string store_text(const Bindings& bindings, const WrongCodes& wrong, Store::Clock::time_point now,
                       int64_t unix_now);

}  // namespace tav_signal
