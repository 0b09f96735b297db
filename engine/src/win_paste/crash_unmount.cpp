#include "crash_unmount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace tav_engine::win_paste {
namespace {

std::string find_fusermount() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/fusermount3";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

}  // namespace

CrashUnmount::CrashUnmount(const std::filesystem::path& at, bool remove_folder) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  // Everything the child needs is made before fork: after it, a child of a threaded process may
  // only make async-signal-safe calls.
  const bool root = ::geteuid() == 0;
  const std::string mount_point = at.string();
  const std::string tool = root ? std::string() : find_fusermount();
  std::array<const char*, 7> argv = {"fusermount3", "-u", "-q", "-z", "--", mount_point.c_str(), nullptr};
  std::array<const char*, 2> envp = {"PATH=/usr/bin:/bin", nullptr};
  const int child_end = sv[1];
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own session, so that a signal to the program's process group does not end it too.
    ::setsid();
    ::dup2(child_end, 0);
    // It must hold nothing of the program: above all not the FUSE device, which would keep the
    // dead file system's connection alive.
    ::close_range(1, ~0U, 0);
    char c = 0;
    ssize_t n;
    do n = ::read(0, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);  // unmounted in order
    if (root) {
      ::umount2(mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    } else if (!tool.empty()) {
      // _Fork runs no fork handlers, so it is safe here, unlike fork.
      const pid_t unmount = ::_Fork();
      if (unmount == 0) {
        ::execve(tool.c_str(), const_cast<char**>(argv.data()), const_cast<char**>(envp.data()));
        ::_exit(127);
      }
      if (unmount > 0) {
        while (::waitpid(unmount, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    // The program's end, however it came (a normal exit runs no destructor of the paste folders,
    // and SIGTERM none at all), leaves no empty folder behind; a folder still mounted stays.
    if (remove_folder) ::rmdir(mount_point.c_str());
    ::_exit(0);
  }
  ::close(child_end);
  if (pid < 0) {
    ::close(sv[0]);
    return;
  }
  pid_ = pid;
  socket_ = sv[0];
}

CrashUnmount::~CrashUnmount() {
  if (pid_ <= 0) return;
  const char done = 'q';
  while (::send(socket_, &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(socket_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tav_engine::win_paste
