#pragma once
// Small file helpers for the identity files: reads that tell a missing file from a failed read,
// and whole-file rewrites that either land completely or leave the old file in place.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tav_engine/result.h"

namespace tav_engine::identity::detail {

// The whole file, or the errno of the failure (ENOENT when it does not exist).
std::expected<std::string, int> read_file(const std::filesystem::path& path);
// The system's message for an errno value.
std::string sys_text(int err);
// Creates `dir` with its parents when missing; a folder made here is accessible by its owner only.
Result<void> make_private_dir(const std::filesystem::path& dir);
// Writes `data` to a temporary file beside `path` with `mode`, flushes it to disk and renames it
// over `path`. On failure the old file is untouched and the error names the file.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace tav_engine::identity::detail
