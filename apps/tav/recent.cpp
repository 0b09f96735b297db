/*
 * Reads and rewrites the recent list in the data folder's "recent.json". Each change is a read,
 * edit and atomic write under one process-wide mutex. A file that cannot be read stops the change,
 * so that an unread list is never replaced. Entries are kept as raw JSON, and only their "id" and
 * "label" fields are looked at.
 */
#include "recent.h"

#include <cerrno>
#include <mutex>

#include "session_end.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/service/data.h"

namespace tav {

using tav_engine::common::Json;

namespace {

// Operator sessions (engine threads) and the page command both change the list: one at a time,
// so that neither change is lost.
std::mutex& recent_mutex() {
  // A function-local static is built once, safely even when engine threads call it first.
  static std::mutex m;
  return m;
}

std::filesystem::path recent_path() {
  return tav_engine::service::data_dir() / "recent.json";
}

bool has_id(const Json& entry, const std::string& id) {
  // Entries that are not objects, or that lack a string "id", never match, so `drop_id` leaves
  // them in the list.
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

void drop_id(std::vector<Json>& list, const std::string& id) {
  std::erase_if(list, [&](const Json& e) { return has_id(e, id); });
}

}  // namespace

tav_engine::Result<RecentFile> read_recent() {
  const auto path = recent_path();
  RecentFile out;
  auto text = tav_engine::common::read_whole(path);
  if (!text) {
    // A missing file is an empty list with no `set_aside`; any other read error is returned.
    if (text.error() == ENOENT) return out;
    return tav_engine::fail("не удалось прочитать " + path.string() + ": " +
                            tav_engine::common::sys_text(text.error()));
  }
  auto value = tav_engine::common::json_parse(*text);
  // Valid JSON that is not an array, such as an object, is treated as damaged like text that does
  // not parse.
  if (value && value->is_array()) {
    out.list = value->get<std::vector<Json>>();
    return out;
  }
  auto aside = tav_engine::common::move_aside(path);
  // When the move fails, the error stops `remember_recent` and `forget_recent` before they would
  // write over the file.
  if (!aside) return tav_engine::fail(aside.error());
  diag(path.string() + " повреждён, отложен как " + aside->string());
  out.set_aside = std::move(*aside);
  return out;
}

std::vector<Json> load_recent() {
  auto file = read_recent();
  return file ? std::move(file->list) : std::vector<Json>{};
}

tav_engine::Result<void> save_recent(const std::vector<Json>& list) {
  // The data folder is not made here: without it there is nothing to remember yet.
  return tav_engine::common::write_atomic(recent_path(), tav_engine::common::json_dump_pretty(Json(list)),
                                          0644);
}

tav_engine::Result<void> remember_recent(const std::string& id, const std::string& label) {
  std::lock_guard lock(recent_mutex());
  auto file = read_recent();
  // A read error returns before `save_recent`, so the file stays as it was.
  if (!file) return tav_engine::fail(file.error());
  auto& list = file->list;
  std::string old_label;
  // The label comes from the first entry with this id; `drop_id` then removes every entry with it.
  for (const auto& e : list) {
    if (!has_id(e, id)) continue;
    auto it = e.find("label");
    if (it != e.end() && it->is_string()) old_label = it->get<std::string>();
    break;
  }
  drop_id(list, id);
  // Example: for [A, B, C], remembering B with an empty label gives [B with its old label, A, C].
  list.insert(list.begin(),
              Json{{"at", unix_now()}, {"id", id}, {"label", label.empty() ? old_label : label}});
  // A ninth entry pushes the list to 9, and the oldest one at the end is dropped.
  if (list.size() > 8) list.resize(8);
  return save_recent(list);
}

tav_engine::Result<void> forget_recent(const std::string& id) {
  std::lock_guard lock(recent_mutex());
  auto file = read_recent();
  if (!file) return tav_engine::fail(file.error());
  drop_id(file->list, id);
  return save_recent(file->list);
}

}  // namespace tav
