#include "recent.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <unistd.h>

#include "session_end.h"
#include "tav_engine/service/data.h"

namespace tav {

using tav_engine::common::Json;

namespace {

// Operator sessions (engine threads) and the page command both change the list: one at a time,
// so that neither change is lost.
std::mutex& recent_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path recent_path() {
  return tav_engine::service::data_dir() / "recent.json";
}

bool has_id(const Json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

void drop_id(std::vector<Json>& list, const std::string& id) {
  std::erase_if(list, [&](const Json& e) { return has_id(e, id); });
}

}  // namespace

std::vector<Json> load_recent() {
  std::ifstream in(recent_path(), std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = tav_engine::common::json_parse(text);
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<Json>>();
}

void save_recent(const std::vector<Json>& list) {
  const auto path = recent_path();
  auto tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << tav_engine::common::json_dump_pretty(Json(list));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

void remember_recent(const std::string& id, const std::string& label) {
  std::lock_guard lock(recent_mutex());
  auto list = load_recent();
  std::string old_label;
  for (const auto& e : list) {
    if (!has_id(e, id)) continue;
    auto it = e.find("label");
    if (it != e.end() && it->is_string()) old_label = it->get<std::string>();
    break;
  }
  drop_id(list, id);
  list.insert(list.begin(),
              Json{{"at", unix_now()}, {"id", id}, {"label", label.empty() ? old_label : label}});
  if (list.size() > 8) list.resize(8);
  save_recent(list);
}

void forget_recent(const std::string& id) {
  std::lock_guard lock(recent_mutex());
  auto list = load_recent();
  drop_id(list, id);
  save_recent(list);
}

}  // namespace tav
