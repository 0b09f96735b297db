#include "tav_engine/identity/known_hosts.h"

#include <cerrno>
#include <cstdio>

#include "file_io.h"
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

}  // namespace

Result<bool> check_known_host(std::string_view id, const PublicKey& key) {
  const auto dir = service::data_dir();
  const auto path = dir / "known_hosts.json";
  common::Json map = common::Json::object();
  bool damaged = false;
  if (auto text = detail::read_file(path)) {
    auto parsed = common::json_parse(*text);
    if (parsed && parsed->is_object())
      map = std::move(*parsed);
    else
      damaged = true;
  } else if (text.error() != ENOENT) {
    return fail("не удалось прочитать known_hosts.json: " + detail::sys_text(text.error()));
  }

  const std::string encoded = key.b64();
  const std::string name(id);
  if (auto it = map.find(name); it != map.end()) {
    // Another spelling or a value that is not a text is no proof of the same key.
    if (it->is_string() && it->get_ref<const std::string&>() == encoded) return false;
    return fail(std::string(kHostKeyChanged));
  }

  // Entries of other hosts, readable or not, are written back as they were.
  map[name] = encoded;
  if (auto r = detail::make_private_dir(dir); !r) return fail(r.error());
  if (damaged) {
    // Nothing in a damaged file can be read as a pin, but it may still be mended by hand.
    auto aside = path;
    aside += ".damaged";
    if (std::rename(path.c_str(), aside.c_str()) != 0)
      return fail("не удалось сохранить known_hosts.json: " + detail::sys_text(errno));
  }
  if (auto r = detail::write_atomic(path, pretty(map), 0644); !r) return fail(r.error());
  return true;
}

}  // namespace tav_engine::identity
