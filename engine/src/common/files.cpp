/*
 * Reads whole files and writes them so that a reader sees either the old content or the new
 * content in full. The data goes into a synced temporary file beside the target, which then takes
 * its final name by rename, and the folder is synced after that. Fd and TempFile tie descriptors
 * and temporary names to scopes, so each early return closes and removes what it made. Damaged
 * files are set aside under timestamped names, leftover temporaries are swept, and private folders
 * are made with mode 0700.
 */
#include "tav_engine/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "tav_engine/common/sys_error.h"

namespace tav_engine::common {
namespace fs = std::filesystem;

namespace {

// A descriptor closed when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; a failed close (a delayed write error) is reported.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// A bare file name has an empty parent path, so "key" gives "." and the current folder is the one
// synced.
fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Makes a rename or link inside dir durable. A folder that cannot be opened is passed over, and
// fsync's result is not checked, because the file itself is already complete at every call site.
void sync_folder(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

// Writes until every byte is out, retrying EINTR and short writes. A write of zero bytes is
// reported as ENOSPC, so the loop cannot spin and the caller's errno holds a value.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string save_failed(const fs::path& path, int err) {
  return "не удалось сохранить " + path.string() + ": " + sys_text(err);
}

// A complete, synced temporary file in a folder; removed unless it was given its final name.
class TempFile {
 public:
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Errno of the failure, 0 when the file is ready.
  static int make(const fs::path& beside, std::string_view data, mode_t mode,
                  std::unique_ptr<TempFile>& out) {
    // mkostemp replaces the six X's in place, so name_ ends up holding the real file name.
    auto t = std::unique_ptr<TempFile>(new TempFile(beside.string() + ".tmp-XXXXXX"));
    Fd f(::mkostemp(t->name_.data(), O_CLOEXEC));  // created 0600
    if (f.get() < 0) {
      int err = errno;
      // Nothing was created, so the destructor must not unlink the template name.
      t->name_.clear();
      return err;
    }
    // The steps run in the order permissions, data, fsync, close; close is checked too. The return
    // reads errno before the destructors of f and t close and unlink, so those calls cannot change
    // the reported value.
    if (::fchmod(f.get(), mode) != 0 || !write_all(f.get(), data) || ::fsync(f.get()) != 0 || !f.close())
      return errno;
    // Only a fully written, synced file reaches the caller; on every other path t's destructor
    // removes the temporary.
    out = std::move(t);
    return 0;
  }
  const std::string& name() const { return name_; }
  // Called once the file has its final name, so the destructor leaves that file alone.
  void taken() { name_.clear(); }

 private:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Gives UTC time as eight date digits, a dash and six time digits, so names made with it sort by
// time.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// Reads to end of file in 8 KiB pieces and retries EINTR. The error side carries errno, for
// example ENOENT for a missing file, so callers can tell absence apart from other failures.
std::expected<std::string, int> read_whole(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The temporary sits beside path, in the same folder and file system, so rename replaces the
// target in one step. On any failure tmp's destructor removes the temporary and the old file stays
// untouched.
Result<void> write_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  std::unique_ptr<TempFile> tmp;
  if (int err = TempFile::make(path, data, mode, tmp)) return fail(save_failed(path, err));
  if (::rename(tmp->name().c_str(), path.c_str()) != 0) return fail(save_failed(path, errno));
  tmp->taken();
  sync_folder(folder_of(path));
  return {};
}

// name_for(i) should give a different name for each i. Candidates 0 to 999 are tried in turn, an
// existing file is never replaced, and when all 1000 are taken the error is EEXIST on the first
// name.
Result<fs::path> write_new(const fs::path& dir, const std::function<std::string(int)>& name_for,
                           std::string_view data, mode_t mode) {
  const fs::path first = dir / name_for(0);
  std::unique_ptr<TempFile> tmp;
  if (int err = TempFile::make(first, data, mode, tmp)) return fail(save_failed(first, err));
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = dir / name_for(i);
    if (::renameat2(AT_FDCWD, tmp->name().c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) {
      tmp->taken();
      sync_folder(dir);
      return p;
    }
    // A file system without that rename: a hard link fails on an existing name just the same.
    if (errno == EINVAL && ::link(tmp->name().c_str(), p.c_str()) == 0) {
      sync_folder(dir);
      return p;  // the temporary name goes with `tmp`
    }
    // EEXIST, from either the rename or the link, moves on to the next name; any other errno ends
    // the search.
    if (errno != EEXIST) return fail(save_failed(p, errno));
  }
  return fail(save_failed(first, EEXIST));
}

namespace {

// The first free "<name>.damaged-<UTC time>[-N]" that `put` (failing with EEXIST when taken) takes.
Result<fs::path> aside(const fs::path& path, const std::function<int(const char*)>& put) {
  // For example, "host.key" becomes "host.key.damaged-<stamp>", then "-1", "-2" and so on when
  // earlier names from the same second are taken.
  const std::string base = path.string() + ".damaged-" + utc_stamp();
  for (int i = 0; i < 1000; ++i) {
    const fs::path aside = i == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(i));
    if (put(aside.c_str()) == 0) {
      sync_folder(folder_of(path));
      return aside;
    }
    if (errno != EEXIST) return fail("не удалось отложить " + path.string() + ": " + sys_text(errno));
  }
  return fail("не удалось отложить " + path.string() + ": " + sys_text(EEXIST));
}

}  // namespace

// Renames without replacing, so the damaged file gives up its name and an earlier aside file with
// the same stamp is kept.
Result<fs::path> move_aside(const fs::path& path) {
  return aside(path, [&](const char* to) {
    return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to, RENAME_NOREPLACE);
  });
}

// Adds a second name for the file and leaves the original in place.
Result<fs::path> link_aside(const fs::path& path) {
  return aside(path, [&](const char* to) { return ::link(path.c_str(), to); });
}

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  // Errors end the sweep quietly, and a folder that cannot be read is left as it is.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(".tmp-");
    // Matches TempFile's names: ".tmp-" after a non-empty name, followed by exactly six characters
    // (5 + 6 = 11). For example, "a.tmp-Ab12cd" has at = 1 and size 12.
    if (at == std::string::npos || at == 0 || name.size() != at + 11) continue;
    std::error_code kind;
    if (it->is_regular_file(kind)) ::unlink(it->path().c_str());
  }
}

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is accepted as it is; its mode is not changed.
  if (fs::is_directory(dir, ec)) return {};
  // symlink_status also catches a dangling link, or a file, that stands where the folder should
  // be.
  if (fs::exists(fs::symlink_status(dir, ec))) return fail(dir.string() + " — не папка");
  // The second test stops at a root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail("не удалось создать папку " + dir.parent_path().string() + ": " + sys_text(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may create the folder between the check above and mkdir; that still counts
    // as success.
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    return fail("не удалось создать папку " + dir.string() + ": " + sys_text(errno));
  }
  // mkdir's mode passes through the umask; the folder holds secret keys.
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace tav_engine::common
