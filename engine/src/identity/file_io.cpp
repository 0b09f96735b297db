/*
 * Holds a second set of file helpers for identity files: reading a whole file, making a private
 * folder, and writing by temporary file, fsync and rename. Failure messages name only the file
 * name. Here sys_text is the system category's own message rather than a table text. Each helper
 * returns errno, or a fail result, without touching the existing file on failure.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tav_engine::identity::detail {
namespace fs = std::filesystem;

namespace {

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor out, so the destructor will not close it a second time.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Uses only the file name, not the full path, in the message.
Result<void> save_failed(const fs::path& path, int err) {
  return fail("не удалось сохранить " + path.filename().string() + ": " + sys_text(err));
}

}  // namespace

std::string sys_text(int err) {
  return std::system_category().message(err);
}

std::expected<std::string, int> read_file(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail("не удалось создать папку " + dir.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    return fail("не удалось создать папку " + dir.string() + ": " + sys_text(errno));
  }
  // mkdir's mode passes through the umask; the folder holds secret keys.
  ::chmod(dir.c_str(), 0700);
  return {};
}

Result<void> write_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  std::string tmp = path.string() + ".tmp-XXXXXX";
  // mkostemp fills in the X's, so tmp then holds the real name that give_up unlinks.
  Fd f(::mkostemp(tmp.data(), O_CLOEXEC));  // created 0600
  if (f.fd < 0) return save_failed(path, errno);
  // Removes the temporary on every failure after it exists, so only a complete file ever takes
  // path's name.
  auto give_up = [&](int err) {
    ::unlink(tmp.c_str());
    return save_failed(path, err);
  };
  if (::fchmod(f.fd, mode) != 0) return give_up(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return give_up(errno);
  // close is checked because it can report a delayed write error; releasing first keeps the
  // destructor from closing again.
  if (::close(f.release()) != 0) return give_up(errno);
  // Rename is the last step, after fsync, so path points at either the old file or the fully
  // synced new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace tav_engine::identity::detail
