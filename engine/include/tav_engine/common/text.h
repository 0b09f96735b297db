#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tav_engine::common {

bool valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(const char* name);
// True when the variable is set at all (any value, the empty one included).
bool env_present(const char* name);

}  // namespace tav_engine::common
