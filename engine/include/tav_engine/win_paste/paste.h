#pragma once
// Files and pictures the peer copied, placed on this computer's clipboard as a promise: a
// read-only folder per offer whose files are pulled from the peer only when a program reads them,
// offered on the clipboard as file URIs (a picture also as image/png, pulled when asked for).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/result.h"
#include "tav_engine/session/ev.h"
#include "tav_engine/session/transfer.h"

namespace tav_engine::win_paste {

using FileList = std::vector<std::pair<std::string, uint64_t>>;

using Wait = std::chrono::milliseconds;
// How long the peer may take to send an offer's list.
inline constexpr Wait LIST_WAIT = std::chrono::seconds(15);
// The longest one read may take; a read not done by then fails, and so does the pull (a stalled or
// trickling pull ends in an error, never in a reader that waits for ever).
inline constexpr Wait READ_WAIT = std::chrono::seconds(30);
// The longest a whole picture asked for on the clipboard may take; the program that asked has
// usually given up long before.
inline constexpr Wait PICTURE_WAIT = std::chrono::seconds(120);

// Places the peer's offer `id` of the session behind `tx` on the clipboard. Returns the number
// that names this placement for `clear`. Never waits for the clipboard or the peer.
uint64_t set(EvSender tx, OfferKind kind, uint32_t id);
// Withdraws that placement if it is still on the clipboard; another session's offer stays.
void clear(uint64_t placement);

// ---- the parts, open for their tests ------------------------------------------------------------

// The peer's offer as the paste side knows it.
class Offer {
 public:
  Offer(EvSender tx, OfferKind kind, uint32_t id, Wait list_wait = LIST_WAIT)
      : tx_(std::move(tx)),
        kind_(std::move(kind)),
        id_(id),
        list_wait_(list_wait),
        placed_(std::chrono::system_clock::now()) {}
  // The file list, fetched from the session once (within `list_wait`) and then kept; names are
  // made usable as file names. An empty answer is an error and is not kept.
  std::expected<FileList, int> list();
  const EvSender& tx() const { return tx_; }
  const OfferKind& kind() const { return kind_; }
  uint32_t id() const { return id_; }
  // When the offer came: the time its folder and files show.
  std::chrono::system_clock::time_point placed() const { return placed_; }

 private:
  EvSender tx_;
  OfferKind kind_;
  uint32_t id_;
  Wait list_wait_;
  std::chrono::system_clock::time_point placed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool fetching_ = false;
  std::optional<FileList> list_;
};

// One reader of one file of an offer: the pull starts with the first read; reads go strictly in
// order. Errors are errno values.
class Pull {
 public:
  using Clock = std::chrono::steady_clock;
  Pull(EvSender tx, uint32_t offer, uint32_t index, uint64_t size, Wait read_wait = READ_WAIT);
  ~Pull();  // a pull started and not complete is cancelled
  Pull(const Pull&) = delete;
  Pull& operator=(const Pull&) = delete;
  // Up to `n` bytes from `offset`, which must be where the previous read ended (ESPIPE otherwise).
  // Fewer than `n` only at the end or before a failure; the failure (EIO) comes with the next
  // read, never as a silent end: a truncated file must not look complete. A read not done within
  // `read_wait` (or by `deadline`, if sooner) fails with EIO, and so does every later one.
  std::expected<size_t, int> read(uint8_t* out, size_t n, uint64_t offset);
  std::expected<size_t, int> read(uint8_t* out, size_t n, uint64_t offset, Clock::time_point deadline);
  uint64_t token() const { return token_; }

 private:
  EvSender tx_;
  uint32_t offer_, index_;
  uint64_t size_, token_;
  Wait read_wait_;
  std::mutex mu_;
  std::optional<Receiver<StreamMsg>> rx_;
  Bytes chunk_;
  size_t chunk_pos_ = 0;
  uint64_t pos_ = 0;
  bool done_ = false, failed_ = false;
};

// Pulls a whole item (a picture) of at most `limit` bytes, within `wait` in all and with no read
// waiting longer than `read_wait`.
Result<Bytes> pull_all(const EvSender& tx, uint32_t offer, uint32_t index, size_t limit,
                       Wait wait = PICTURE_WAIT, Wait read_wait = READ_WAIT);
// The peer's picture as the pasting program gets it: decoded within the PNG helpers' limits and
// encoded again, so that only a picture that decodes, and nothing but its pixels, is served.
Result<Bytes> served_picture(std::span<const uint8_t> png);

// The read-only file system: one folder per offer, named by its number.
class PasteFs {
 public:
  // Mounts at an existing empty folder; an error when FUSE is not available. Each read of a file
  // waits at most `read_wait`. With `remove_folder` the folder goes with the mount, also when the
  // process ends without unmounting (exit, a signal, a crash).
  static Result<std::unique_ptr<PasteFs>> mount(const std::filesystem::path& at, Wait read_wait = READ_WAIT,
                                                bool remove_folder = false);
  virtual ~PasteFs() = default;
  virtual const std::filesystem::path& root() const = 0;
  virtual void add(uint64_t number, std::shared_ptr<Offer> offer) = 0;
  // The offer is replaced or withdrawn: its folder is gone, files already open read on.
  virtual void remove(uint64_t number) = 0;
  // The offer's files as paths under the mount (fetches the list).
  virtual Result<std::vector<std::filesystem::path>> paths(uint64_t number) = 0;
};

}  // namespace tav_engine::win_paste
