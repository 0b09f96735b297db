#pragma once
// Self-update: one check against the update site (manifest, signature, download with SHA-256
// check into the update folder) and the swap of the running executable for the downloaded build.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/result.h"
#include "tav_engine/update/http.h"
#include "tav_engine/update/ready.h"

namespace tav_engine::update {

// Builds larger than this are refused before any byte is downloaded.
inline constexpr uint64_t kBuildMax = 209'715'200;

// Where a check looks and whom it trusts.
struct Site {
  std::string base;  // address the file names are appended to; ends with "/"
  std::string key;   // Base64 of the Ed25519 public key the manifest is signed with
  HttpOptions http;
};

// This build's site: the base is TAV_UPDATE_URL when set (read anew at every call), else the
// built-in base; the key is the built-in update key.
Site default_site();

// One update check against default_site().
Result<std::optional<Ready>> fetch(std::string_view current, const std::filesystem::path& dir,
                                   const std::function<bool()>& busy);
// One update check: nothing when the site offers no newer build for this system; else the build,
// reused from `dir` when a verified copy is there or downloaded into it. `busy` is asked before
// every piece of the download; true stops it ("загрузка отложена: идёт сеанс"). A download of the
// wrong length or digest is deleted ("скачанный файл не совпал с подписанным").
Result<std::optional<Ready>> fetch(const Site& site, std::string_view current,
                                   const std::filesystem::path& dir, const std::function<bool()>& busy);

// SHA-256 of the file as 64 lower-case hexadecimal digits.
Result<std::string> file_sha256(const std::filesystem::path& path);

// Puts the verified build in place of the running executable (kept beside it as "<exe>.old") and
// starts it with "--after-update" and this process's ID. On success the caller ends this process;
// on failure the running executable is still in place under its own name.
Result<void> apply(const Ready& ready);

// The first step of every start: when started by an update, waits (at most about 15 s) for the
// previous process to end, when that process is this program's older copy (any other process named
// on the command line is not waited for); then deletes "<exe>.old". Never fails, reads the command
// line itself.
// Returns the previous process's ID when it was still running at the end of the wait: the caller
// must not hand over to it as to another instance of the program.
std::optional<int> after_update();

// Once the new version runs, the download it was installed from is of no more use: deletes from
// the update folder `dir` every file that holds exactly the running program. A newer build waiting
// there stays. Failures are ignored.
void forget_installed(const std::filesystem::path& dir);

// How long a new version waits in all for the version it replaces, of which after_update() takes
// the first 15 s; then that version is ended (end_predecessor).
inline constexpr std::chrono::seconds kPredecessorWait{60};
inline constexpr std::chrono::seconds kAfterUpdateWait{15};
// How long each signal that ends it is given.
inline constexpr std::chrono::seconds kSignalWait{5};

// What became of the version an update replaces.
enum class PredecessorEnd {
  Ended,       // it ended by itself
  Terminated,  // it ended on SIGTERM
  Killed,      // it ended on SIGKILL
  Running,     // it still runs: it could not be signalled, or not even SIGKILL ended it in time
};

// The system's side of end_predecessor, replaced by a fake in tests.
struct PredecessorOps {
  // True once the process has ended (or cannot be watched) within `wait`.
  std::function<bool(std::chrono::milliseconds wait)> ended_within;
  // Sends the signal; false when it was not sent.
  std::function<bool(int signal)> send;
};

// Waits up to `bound` for the version an update replaces to end; one that does not (stopped, hung)
// is sent SIGTERM and given kSignalWait, then SIGKILL and given kSignalWait. Every step taken is
// written to the diagnostics.
PredecessorEnd end_predecessor(const PredecessorOps& ops, std::chrono::milliseconds bound);
// The same for the process `pid`, which is signalled only when it is this user's older copy of this
// program (its executable is the one this process was started from, since replaced).
PredecessorEnd end_predecessor(int pid, std::chrono::milliseconds bound);

// The process to wait for after an update: the argument following the first "--after-update"
// (program path first in `args`), a decimal number with at most one leading "+". Nothing when it is
// missing, unreadable, 0, or not a possible process ID (above INT_MAX).
std::optional<int> previous_pid(const std::vector<std::string>& args);

}  // namespace tav_engine::update
