#pragma once
// The program's own files: whole-file reads that tell a missing file from a failed read, writes
// that either land completely or leave the old file as it was, and damaged files kept aside.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tav_engine/result.h"

namespace tav_engine::common {

// The whole file, or the errno of the failure (ENOENT when it does not exist, EISDIR for a folder).
std::expected<std::string, int> read_whole(const std::filesystem::path& path);

// Creates `dir` with its parents when missing; a folder made here is accessible by its owner only
// (it holds secret keys).
Result<void> make_private_dir(const std::filesystem::path& dir);

// Writes `data` to a temporary file in the folder of `path` with `mode`, syncs it, renames it over
// `path` and syncs the folder. On failure no temporary file stays, the old file is untouched and
// the error names the file and the reason.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// The same, but never replaces a file: the names `name_for(0)`, `name_for(1)`, ... in `dir` are
// tried in turn (at most 1000) and the first free one is taken. Returns the path written.
Result<std::filesystem::path> write_new(const std::filesystem::path& dir,
                                        const std::function<std::string(int)>& name_for,
                                        std::string_view data, mode_t mode = 0644);

// Moves a file (or whatever stands under its name) aside as "<name>.damaged-<UTC time>", never
// over an existing entry, so that its bytes stay for the user to mend. Returns the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);
// The same name for a second link to the file, which stays where it is until it is replaced.
Result<std::filesystem::path> link_aside(const std::filesystem::path& path);

// Removes the temporary files of writes that a crash cut short in `dir` (only the names that the
// writes above make, "<name>.tmp-XXXXXX"). Call it only while no write of this program runs.
void remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace tav_engine::common
