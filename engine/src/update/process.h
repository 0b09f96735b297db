#pragma once
// What the update needs of the operating system's processes.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tav_engine/result.h"

namespace tav_engine::update::process {

// The full path of the running executable. Errors: the system's description.
Result<std::filesystem::path> running_executable();

// This process's arguments, its program path first.
std::vector<std::string> command_line();

// Starts `exe` with `args` (after the program path) and this process's environment, without
// waiting for it. Errors: the system's description.
Result<void> start(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Returns once the process `pid` has ended, after `rounds` waits of `each` at most, or at once when
// it cannot be watched (gone already, no right to it). True when it has ended or cannot be watched;
// false when it still ran after the last round.
bool wait_for_exit(int pid, int rounds, std::chrono::milliseconds each);

// A process watched through a pidfd, which names that one process even should its number be
// reused meanwhile.
class Watched {
 public:
  explicit Watched(int pid);
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  // False when the process cannot be watched (gone already, no right to it).
  bool valid() const { return fd_ >= 0; }
  // True once it has ended within `wait` (or cannot be watched).
  bool ended_within(std::chrono::milliseconds wait) const;
  // Sends the signal to that process; false when it was not sent.
  bool send(int signal) const;

 private:
  int fd_;
};

// True when `pid` is this user's older copy of this program: a process of this user whose
// executable had this one's path and has been replaced at that path since.
bool older_copy(int pid);

}  // namespace tav_engine::update::process
