// Processes on Linux: /proc/self for the executable and the command line, posix_spawn to start the
// new version, a pidfd to wait for the previous one.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "plain_text.h"
#include "process.h"
#include "tav_engine/common/sys_error.h"

extern char** environ;

namespace tav_engine::update::process {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(common::sys_text(ec));
  return path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<void> start(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned{exe.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new version starts with default signal handling and nothing blocked, whatever this
  // process's threads had set up.
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) return fail(common::sys_text(err));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only standard input, output and error go to the new version: whatever else this process has
  // open (sockets, pipes, its libraries' files) belongs to it alone, whether or not it was opened
  // with close-on-exec.
  posix_spawn_file_actions_t files;
  if (int err = posix_spawn_file_actions_init(&files); err != 0) {
    posix_spawnattr_destroy(&attr);
    return fail(common::sys_text(err));
  }
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid;
  int err = posix_spawn(&pid, exe.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(common::sys_text(err));
  return {};
}

bool wait_for_exit(int pid, int rounds, std::chrono::milliseconds each) {
  // A pidfd names this one process: should the number be reused meanwhile, the wait still ends
  // with the process it was opened for, and never runs past its bound.
  const Watched watched(pid);
  for (int round = 0; round < rounds; ++round)
    if (watched.ended_within(each)) return true;
  return false;
}

Watched::Watched(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

Watched::~Watched() {
  if (fd_ >= 0) ::close(fd_);
}

bool Watched::ended_within(std::chrono::milliseconds wait) const {
  if (fd_ < 0) return true;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // ended, or the wait itself failed
  }
}

bool Watched::send(int signal) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

bool older_copy(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto exe = running_executable();
  std::error_code ec;
  const auto theirs = std::filesystem::read_symlink(proc + "/exe", ec);
  // The file an update replaced keeps its place in the process's name for it, marked as deleted.
  return exe && !ec && theirs.native() == exe->native() + " (deleted)";
}

}  // namespace tav_engine::update::process
