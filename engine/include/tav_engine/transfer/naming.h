#pragma once
// Where received files land and under which names. A file name from the peer is untrusted text:
// it is reduced to one safe name, placed in the download folder under a name that replaces
// nothing, and marked as coming from the Internet.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tav_engine/result.h"
#include "tav_engine/transfer/file.h"

namespace tav_engine::transfer {

// The safe form of a peer's file name: one path component, no control, format (text direction,
// zero-width) or reserved characters, each replaced by "_", not a reserved device name, never empty, at most
// 200 bytes of UTF-8 (cut on character boundaries).
std::string safe_name(std::string_view name);

// A reason the peer gives for what became of a file, as this side's user reads it: valid UTF-8
// without control, format, line or paragraph separator characters, at most 400 bytes (cut between
// characters).
std::string peer_reason(std::string_view text);

// The folder for received files not saved to a folder of the user's choice: TAV_DOWNLOADS when set,
// else the desktop's download folder joined with "Tavro". Not created here.
std::filesystem::path inbox();

// Numbers tried after a taken name at most: a folder that holds them all takes no more files of it.
inline constexpr uint64_t NUMBER_LIMIT = 1'000'000;

// A path in `folder` that does not exist yet (a dangling link counts as existing): name, else
// "stem (n).ext" with the first free n after the run of taken numbers from 1 (where the numbers in
// use have gaps, a later free one may be chosen). Nothing when every number up to `limit` is taken.
// About 2·log2(n) metadata look-ups where n copies of the name exist.
std::optional<std::filesystem::path> free_path(const std::filesystem::path& folder, std::string_view name,
                                               uint64_t limit = NUMBER_LIMIT);

// The number each name of a folder was last given, so that placing the next copy of a name costs
// two look-ups however many copies there are (a peer that sends thousands of files of one name
// would otherwise pay a search for each). Only a hint: a number that was taken meanwhile is
// searched past as without one. Holds at most MEMORY_LIMIT names; past that it starts afresh.
class NameMemory {
 public:
  static constexpr size_t MEMORY_LIMIT = 4096;
  // The number to try first for `name` in `folder`: 1 for a name not seen.
  uint64_t next(const std::filesystem::path& folder, std::string_view name) const;
  // `name` was placed under number `n` (0: under its own name).
  void placed(const std::filesystem::path& folder, std::string_view name, uint64_t n);

 private:
  static std::string key(const std::filesystem::path& folder, std::string_view name);
  std::unordered_map<std::string, uint64_t> next_;
};

// Why a file could not be created or moved into a folder: the system's error number, or 0 when
// no free name was left.
struct PlaceError {
  int err = 0;
  std::filesystem::path folder;
  // For this computer's user and log: names the folder.
  std::string text() const;
  // For the other side of a session, which has no business with this computer's folders.
  std::string plain() const;
};
template <class T>
using Placed = std::expected<T, PlaceError>;

// Creates a new file for writing at a free path in `folder`, never following a link and never
// opening a file that appeared meanwhile.
Placed<std::pair<std::filesystem::path, File>> create_free(const std::filesystem::path& folder,
                                                           std::string_view name,
                                                           NameMemory* memory = nullptr);

// Moves `from` to a free path in `folder` without ever replacing a file.
Placed<std::filesystem::path> rename_free(const std::filesystem::path& from,
                                          const std::filesystem::path& folder, std::string_view name,
                                          NameMemory* memory = nullptr);

// The mark that tells the desktop the file came from the Internet (the extended attribute
// user.Zone.Identifier); file systems without extended attributes simply keep the file unmarked.
inline constexpr std::string_view ZONE_MARK = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr const char* ZONE_ATTR = "user.Zone.Identifier";
void mark_foreign(const std::filesystem::path& path);

}  // namespace tav_engine::transfer
