#include "tav_engine/transfer/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tav_engine/common/siphash.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine::transfer {

namespace fs = std::filesystem;
using common::sys_text;

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, int> File::sync_close() {
  int err = 0;
  // A file system that cannot sync this file (EINVAL) still keeps it as any file.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) err = errno;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return std::unexpected(err);
  return {};
}

Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sys_text(errno));
  }
}

Result<void> File::write_all(std::span<const uint8_t> bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<OpenedFile> open_for_sending(const fs::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return fail("не открывается: " + sys_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("папки пока не передаются: сожмите в архив");
  // The path may name something else by the time it is opened: the descriptor's own metadata
  // decides. O_NONBLOCK keeps a FIFO from blocking the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  File f(::open(path.c_str(), flags));
  if (!f) return fail("не открывается: " + sys_text(errno));
  if (::fstat(f.fd(), &st) != 0) return fail("не открывается: " + sys_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("папки пока не передаются: сожмите в архив");
  if (!S_ISREG(st.st_mode)) return fail("не открывается: это не обычный файл");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > MAX_FILE) return fail("больше 2 ГБ");
  return OpenedFile{std::move(f), size, FileId{st.st_dev, st.st_ino}};
}

std::string file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "dir/" names the folder
  if (name == "." || name == ".." || name == "/") name.clear();
  // The rule the receiving side names the file by: a name with marks that reorder or hide its text
  // reads the same, and as harmless, in both users' windows and logs.
  return safe_name(name.native());
}

uint64_t bytes_hash(std::span<const uint8_t> bytes) {
  common::SipHash13 h;
  h.write_u64_le(bytes.size());
  h.write(bytes);
  return h.finish();
}

}  // namespace tav_engine::transfer
