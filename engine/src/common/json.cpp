/*
 * Parses JSON, refusing duplicate keys and nesting at or beyond max_depth, and reads typed fields
 * out of objects with strict type checks. json_parse turns every failure, its own refusals
 * included, into a fail result carrying a message. req and opt share one converter that refuses
 * any value of another type or outside the target's range. The templates are defined here and
 * explicitly instantiated for a fixed list of types.
 */
#include "tav_engine/common/json.h"

#include <set>
#include <vector>

namespace tav_engine::common {
namespace {

// Thrown from the parse callback to abort parsing. It is not a std::exception, so it is caught
// separately from parser errors.
struct Refused {
  std::string why;
};

}  // namespace

Result<Json> json_parse(std::string_view text, int max_depth) {
  // The parser callback sees every key and every nesting change: duplicates and excessive
  // depth are refused there, before the document is built further.
  std::vector<std::set<std::string>> keys;
  int depth = 0;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Objects and arrays both count toward depth. With max_depth 3, "[[[1]]]" reaches depth 3
        // at the third bracket and is refused, so at most max_depth − 1 levels pass.
        if (++depth >= max_depth) throw Refused{"слишком глубокая вложенность"};
        // Keeps one set of seen keys per open object, so the same key in sibling or nested objects
        // is allowed.
        if (ev == Json::parse_event_t::object_start) keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        --depth;
        keys.pop_back();
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get_ref<const std::string&>()).second)
          throw Refused{"повторяется поле " + parsed.get<std::string>()};
        break;
      default:
        break;
    }
    // Returning true keeps every value; the callback only refuses and never filters.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Refused& r) {
    return fail(r.why);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string json_dump(const Json& v) {
  // Compact output. error_handler_t::replace writes invalid UTF-8 in strings as replacement
  // characters instead of throwing.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string json_dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

template <class T>
Result<T> convert(const Json& v, std::string_view key) {
  auto wrong = [&] { return fail("поле " + std::string(key) + " неверного типа"); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong();
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong();
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    // Any number passes here, integers included.
    if (!v.is_number()) return wrong();
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_unsigned_v<T>) {
    // Only a value the parser stored as unsigned passes. A negative or fractional number is the
    // wrong type, and so is 300 for uint8_t.
    if (v.is_number_unsigned()) {
      uint64_t x = v.get<uint64_t>();
      if (x > std::numeric_limits<T>::max()) return wrong();
      return static_cast<T>(x);
    }
    return wrong();
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    if (v.is_number_integer()) {
      // An unsigned value above INT64_MAX would not fit in int64_t, so it is refused.
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return wrong();
      return v.get<int64_t>();
    }
    return wrong();
  }
}

}  // namespace

template <class T>
Result<T> req(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail("ожидался объект JSON");
  auto it = obj.find(key);
  // A key holding null still counts as present, and then only a Json field accepts it.
  if (it == obj.end()) return fail("нет поля " + std::string(key));
  return convert<T>(*it, key);
}

template <class T>
Result<std::optional<T>> opt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail("ожидался объект JSON");
  auto it = obj.find(key);
  // A missing key and a null value both mean absent; a present value of the wrong type is still an
  // error.
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto v = convert<T>(*it, key);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

// Explicit instantiations, so req and opt link only for the types listed below.
#define TAV_JSON_INST(T)                                    \
  template Result<T> req<T>(const Json&, std::string_view); \
  template Result<std::optional<T>> opt<T>(const Json&, std::string_view);
TAV_JSON_INST(std::string)
TAV_JSON_INST(bool)
TAV_JSON_INST(uint64_t)
TAV_JSON_INST(uint32_t)
TAV_JSON_INST(uint16_t)
TAV_JSON_INST(uint8_t)
TAV_JSON_INST(int64_t)
TAV_JSON_INST(double)
TAV_JSON_INST(Json)
#undef TAV_JSON_INST

}  // namespace tav_engine::common
