#pragma once
// The hosts this computer reached as operator, newest first, in "recent.json" of the data folder.
// Nothing is kept in memory: every operation reads the file afresh.
#include <string>
#include <vector>

#include "tav_engine/common/json.h"

namespace tav {

// Empty when the file is missing, unreadable or not one JSON array.
std::vector<tav_engine::common::Json> load_recent();
// Replaces the file as a whole (a new file renamed over the old one); failures are dropped.
void save_recent(const std::vector<tav_engine::common::Json>& list);
// Moves `id` to the front with the current time; an empty label keeps the one stored before.
// At most 8 entries remain.
void remember_recent(const std::string& id, const std::string& label);
// Removes every entry of `id` and writes the list back.
void forget_recent(const std::string& id);

}  // namespace tav
