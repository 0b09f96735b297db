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

}  // namespace tav_engine::update::process
