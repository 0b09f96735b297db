#pragma once
// Where received files land and under which names. A file name from the peer is untrusted text:
// it is reduced to one safe name, placed in the download folder under a name that replaces
// nothing, and marked as coming from the Internet.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tav_engine/result.h"
#include "tav_engine/transfer/file.h"

namespace tav_engine::transfer {

// The safe form of a peer's file name: one path component, no control, format (text direction,
// zero-width) or reserved characters, each replaced by "_", not a reserved device name, never empty, at most
// 200 bytes of UTF-8 (cut on character boundaries).
std::string safe_name(std::string_view name);

// The folder for received files not saved to a folder of the user's choice: TAV_DOWNLOADS when set,
// else the desktop's download folder joined with "Tavro". Not created here.
std::filesystem::path inbox();

// Numbers tried after a taken name at most: a folder that holds them all takes no more files of it.
inline constexpr uint64_t NUMBER_LIMIT = 1'000'000;

// A path in `folder` that does not exist yet (a dangling link counts as existing): name, else
// "stem (n).ext" with the first free n after the run of taken numbers from 1 (where the numbers in
// use have gaps, a later free one may be chosen). Nothing when every number up to `limit` is taken.
// Cheap however many copies of the name exist: about 2·log2(n) metadata look-ups.
std::optional<std::filesystem::path> free_path(const std::filesystem::path& folder, std::string_view name,
                                               uint64_t limit = NUMBER_LIMIT);

// Creates a new file for writing at a free path in `folder`, never following a link and never
// opening a file that appeared meanwhile. The error is the system's text (that of an existing file
// when no name is free).
Result<std::pair<std::filesystem::path, File>> create_free(const std::filesystem::path& folder,
                                                           std::string_view name);

// Moves `from` to a free path in `folder` without ever replacing a file. The error is the system's text.
Result<std::filesystem::path> rename_free(const std::filesystem::path& from,
                                          const std::filesystem::path& folder, std::string_view name);

// The mark that tells the desktop the file came from the Internet (the extended attribute
// user.Zone.Identifier); file systems without extended attributes simply keep the file unmarked.
inline constexpr std::string_view ZONE_MARK = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr const char* ZONE_ATTR = "user.Zone.Identifier";
void mark_foreign(const std::filesystem::path& path);

}  // namespace tav_engine::transfer
