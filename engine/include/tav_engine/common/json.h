#pragma once
// JSON as the program reads and writes it.
//
// Reading is strict: one value followed only by white space, no duplicate member names, a nesting
// limit, and field access without conversion between types. Writing is compact with the members of
// every object in ascending byte order of their names (nlohmann's default object is a sorted map)
// and never fails on invalid UTF-8 (broken sequences become U+FFFD).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tav_engine/result.h"

namespace tav_engine::common {

using Json = nlohmann::json;

// Default depth limit: arrays and objects nested this deep or deeper are refused.
inline constexpr int kJsonMaxDepth = 128;

Result<Json> json_parse(std::string_view text, int max_depth = kJsonMaxDepth);
std::string json_dump(const Json& value);         // compact, sorted, never throws
std::string json_dump_pretty(const Json& value);  // two-space indent, sorted, never throws

// Typed member access on an object. `req` fails when the member is missing or of another JSON
// type; `opt` gives nullopt for a missing or null member and fails on another type.
// Supported T: std::string, bool, uint64_t, int64_t, uint32_t, double, Json (any value).
template <class T>
Result<T> req(const Json& obj, std::string_view key);
template <class T>
Result<std::optional<T>> opt(const Json& obj, std::string_view key);

}  // namespace tav_engine::common
