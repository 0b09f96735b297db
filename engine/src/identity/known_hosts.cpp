#include "tav_engine/identity/known_hosts.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "file_io.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/service/data.h"

namespace tav_engine::identity {
namespace {

// "{", one `  "id": value` line per member in ascending byte order of the IDs, "}" without a
// line end after it.
std::string pretty(const common::Json& map) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [id, value] : map.items()) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + common::json_dump(common::Json(id)) + ": " + common::json_dump(value);
  }
  return out + "\n}";
}

// The pins as the file holds them; a file that is not a JSON object is moved aside first
// (nothing in it can be read as a pin, but it may still be mended by hand) and counts as empty.
struct Pins {
  common::Json map = common::Json::object();
  std::optional<std::filesystem::path> set_aside;
};

Result<Pins> read_pins(const std::filesystem::path& path) {
  Pins pins;
  auto text = detail::read_whole(path);
  if (!text) {
    if (text.error() == ENOENT) return pins;
    return fail("не удалось прочитать " + path.string() + ": " + detail::sys_text(text.error()));
  }
  auto parsed = common::json_parse(*text);
  if (parsed && parsed->is_object()) {
    pins.map = std::move(*parsed);
    return pins;
  }
  auto aside = detail::move_aside(path);
  if (!aside) return fail(aside.error());
  common::diagf("{} повреждён, отложен как {}; запомненные компьютеры забыты", path.string(),
                aside->string());
  pins.set_aside = std::move(*aside);
  return pins;
}

std::filesystem::path pins_path() {
  return service::data_dir() / "known_hosts.json";
}

constexpr const char* kProved = "proved";

// The key that the mark names for `id`, when there is one.
const std::string* proved_key(const common::Json& map, const std::string& id) {
  auto marks = map.find(kProved);
  if (marks == map.end() || !marks->is_object()) return nullptr;
  auto it = marks->find(id);
  return it != marks->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Result<std::optional<std::filesystem::path>> set_aside_damaged_pins() {
  auto pins = read_pins(pins_path());
  if (!pins) return fail(pins.error());
  return pins->set_aside;
}

Result<bool> check_known_host(std::string_view id, const PublicKey& key, bool proved) {
  const auto path = pins_path();
  auto pins = read_pins(path);
  if (!pins) return fail(pins.error());
  common::Json& map = pins->map;

  const std::string encoded = key.b64();
  const std::string name(id);
  bool first = true;
  if (auto it = map.find(name); it != map.end()) {
    // Another spelling or a value that is not a text is no proof of the same key.
    if (!it->is_string() || it->get_ref<const std::string&>() != encoded)
      return fail(std::string(kHostKeyChanged));
    first = false;
  }
  const std::string* mark = proved_key(map, name);
  const bool mark_needed = proved && (!mark || *mark != encoded);
  if (!first && !mark_needed) return false;

  // Entries of other hosts, readable or not, are written back as they were.
  map[name] = encoded;
  if (mark_needed) {
    if (!map[kProved].is_object()) map[kProved] = common::Json::object();
    map[kProved][name] = encoded;
  }
  if (auto r = detail::make_private_dir(path.parent_path()); !r) return fail(r.error());
  if (auto r = detail::write_atomic(path, pretty(map), 0644); !r) return fail(r.error());
  return first;
}

bool proved_before(std::string_view id) {
  auto text = detail::read_whole(pins_path());
  if (!text) return false;
  auto map = common::json_parse(*text);
  if (!map || !map->is_object()) return false;
  const std::string name(id);
  auto pin = map->find(name);
  const std::string* mark = proved_key(*map, name);
  return mark && pin != map->end() && pin->is_string() && pin->get_ref<const std::string&>() == *mark;
}

}  // namespace tav_engine::identity
