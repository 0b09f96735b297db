#pragma once
// The hosts this computer reached as operator, newest first, in "recent.json" of the data folder.
// Nothing is kept in memory: every operation reads the file afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tav_engine/common/json.h"
#include "tav_engine/result.h"

namespace tav {

struct RecentFile {
  std::vector<tav_engine::common::Json> list;
  // Where a file that was not one JSON array was moved; the list counts as empty.
  std::optional<std::filesystem::path> set_aside;
};

// The list as the file holds it; a missing file is an empty list, a damaged one is moved aside
// (never overwritten) and counts as empty. Error: the file exists but cannot be read.
tav_engine::Result<RecentFile> read_recent();
// `read_recent`'s list, empty on an error.
std::vector<tav_engine::common::Json> load_recent();
// Replaces the file as a whole, atomically. Error: why it was not written.
tav_engine::Result<void> save_recent(const std::vector<tav_engine::common::Json>& list);
// Moves `id` to the front with the current time; an empty label keeps the one stored before.
// At most 8 entries remain. A list that cannot be read is left alone.
tav_engine::Result<void> remember_recent(const std::string& id, const std::string& label);
// Removes every entry of `id` and writes the list back. A list that cannot be read is left alone.
tav_engine::Result<void> forget_recent(const std::string& id);

}  // namespace tav
