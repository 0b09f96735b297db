// Putting a verified build in place of the running executable, and the start after an update.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "plain_text.h"
#include "process.h"
#include "sha256.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/update/update.h"

#ifndef TAV_DOWNLOAD_PAGE
#define TAV_DOWNLOAD_PAGE ""
#endif

namespace tav_engine::update {
namespace fs = std::filesystem;
namespace {

// Why the executable could not be replaced, by the system's error: a full disk needs room, not
// rights, and the user must be told which.
std::string replace_failure(int err) {
  if (err == ENOSPC || err == EDQUOT)
    return "не удалось заменить программу: на диске нет места для новой версии. Освободите место и "
           "попробуйте снова.";
  return std::string("не удалось заменить программу: нет прав на её папку. Скачайте новую версию с сайта ") +
         TAV_DOWNLOAD_PAGE + " и установите её вручную.";
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

enum class CopyFault { None, Read, Write };

// Copies `from` to `to` while hashing what was copied.
CopyFault copy_hashed(int from, int to, Sha256& sha, int& err) {
  std::vector<uint8_t> buf(65'536);
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return CopyFault::Read;
    }
    if (n == 0) return CopyFault::None;
    sha.add({buf.data(), static_cast<size_t>(n)});
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        return CopyFault::Write;
      }
      done += w;
    }
  }
}

}  // namespace

Result<void> apply(const Ready& ready) {
  // Two swaps at once would move each other's executables: one at a time per process.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  Fd build(::open(ready.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (build.get() < 0) return fail(common::sys_text(errno, ready.path));
  auto exe = process::running_executable();
  if (!exe) return fail(exe.error());
  struct stat exe_stat;
  if (::stat(exe->c_str(), &exe_stat) != 0) return fail(common::sys_text(errno, *exe));
  const fs::path old = with_suffix(*exe, ".old");

  // The new version is copied beside the executable first, hashed while it is copied: what gets
  // installed is exactly what was verified, even if the update folder changes meanwhile. The copy
  // has a name of its own, which no other swap (of this or another process) writes to.
  std::string fresh_name = exe->native() + ".new-XXXXXX";
  Fd out(::mkostemp(fresh_name.data(), O_CLOEXEC));
  if (out.get() < 0) return fail(replace_failure(errno));
  const fs::path fresh = fresh_name;
  Sha256 sha;
  int err = 0;
  CopyFault fault = copy_hashed(build.get(), out.get(), sha, err);
  if (fault == CopyFault::None &&
      (::fchmod(out.get(), exe_stat.st_mode & 0777) != 0 || ::fsync(out.get()) != 0)) {
    fault = CopyFault::Write;
    err = errno;
  }
  if (out.release_close() != 0 && fault == CopyFault::None) {
    fault = CopyFault::Write;
    err = errno;
  }
  if (fault != CopyFault::None || sha.hex() != ready.sha256) {
    ::unlink(fresh.c_str());
    if (fault == CopyFault::Read) return fail(common::sys_text(err, ready.path));
    if (fault == CopyFault::Write) return fail(replace_failure(err));
    return fail("скачанный файл изменился, обновление отменено");
  }

  // The swap: the running executable gets its second name "<exe>.old", then the new version is
  // renamed over the executable's path in one step. The path is never without a whole executable.
  ::unlink(old.c_str());
  if (::link(exe->c_str(), old.c_str()) != 0) {
    err = errno;
    ::unlink(fresh.c_str());
    return fail(replace_failure(err));
  }
  if (::rename(fresh.c_str(), exe->c_str()) != 0) {
    err = errno;
    ::unlink(fresh.c_str());
    ::unlink(old.c_str());
    return fail(replace_failure(err));
  }

  auto started = process::start(*exe, {"--after-update", std::to_string(::getpid())});
  if (!started) {
    // The previous version goes back over the new one in one rename.
    ::rename(old.c_str(), exe->c_str());
    return fail("новая версия не запустилась: " + started.error());
  }
  return {};
}

std::optional<int> previous_pid(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--after-update") continue;
    if (i + 1 == args.size()) return std::nullopt;
    const auto v = read_decimal(args[i + 1]);
    // Only 1 to INT_MAX can name a process; 0 and the rest would mean "any process" or nothing at
    // all to the system's calls.
    if (!v || *v == 0 || *v > INT_MAX) return std::nullopt;
    return static_cast<int>(*v);
  }
  return std::nullopt;
}

std::optional<int> after_update() {
  std::optional<int> still_running;
  // Only the version this one replaces is waited for: a number naming any other process (or one
  // that has ended meanwhile) has nothing to hand over, and the start goes on at once.
  if (auto pid = previous_pid(process::command_line());
      pid && process::older_copy(*pid) && !process::wait_for_exit(*pid, 150, std::chrono::milliseconds(100)))
    still_running = pid;
  if (auto exe = process::running_executable()) ::unlink((exe->native() + ".old").c_str());
  return still_running;
}

void forget_installed(const fs::path& dir) {
  // The running program's own file, even should its path have been replaced since it started.
  const fs::path self = "/proc/self/exe";
  std::error_code ec;
  const auto size = fs::file_size(self, ec);
  if (ec) return;
  std::optional<std::string> mine;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code other;
    // Only a file of the program's size is worth a hash, which is then taken once.
    if (!it->is_regular_file(other) || it->file_size(other) != size) continue;
    if (!mine) {
      auto hashed = file_sha256(self);
      if (!hashed) return;
      mine = *hashed;
    }
    if (auto theirs = file_sha256(it->path()); theirs && *theirs == *mine) ::unlink(it->path().c_str());
  }
}

}  // namespace tav_engine::update
