#pragma once
// Local files as the transfers use them: an owned descriptor, the checks before a file is sent,
// the name shown for a path and the checksum of the receive log.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "tav_engine/result.h"

namespace tav_engine::transfer {

// Largest file sent or received.
inline constexpr uint64_t MAX_FILE = 2'147'483'648;

// An owned file descriptor; closed when the value goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~File() { close(); }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();
  // Puts what was written on the disk and closes the descriptor: a disk that fills up or fails
  // late says so here at the latest. Error: the system's error number.
  std::expected<void, int> sync_close();

  // Reads up to `out.size()` bytes at `offset`; 0 at the end of the file. Error: the system's text.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Writes every byte. Error: the system's text.
  Result<void> write_all(std::span<const uint8_t> bytes) const;

 private:
  int fd_ = -1;
};

// Which file an opened descriptor is, to notice a path that now names another file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct OpenedFile {
  File file;
  uint64_t size = 0;
  FileId id;
};

// Checks and opens one file for sending. Only a regular file is opened (a FIFO or device never
// blocks the caller: the open does not wait and the descriptor's own metadata decides). With
// `follow_links` false a path that is a symbolic link is refused. Errors are the user's texts
// ("не открывается: …", "папки пока не передаются: сожмите в архив", "больше 2 ГБ").
Result<OpenedFile> open_for_sending(const std::filesystem::path& path, bool follow_links = true);

// The name this side shows, logs and announces a file to send under: its path's last component in
// the safe form a receiver gives it (safe_name), "файл" when there is none. The file keeps its own
// name on the disk.
std::string file_name_of(const std::filesystem::path& path);

// SipHash-1-3 with both keys 0 over the byte count (little-endian u64) followed by the bytes.
uint64_t bytes_hash(std::span<const uint8_t> bytes);

}  // namespace tav_engine::transfer
