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

// Whether a character in a name that came from elsewhere (a peer's device label, a file name) is
// one the name must not carry as it is: control characters (Unicode category Cc), format characters
// (Cf: direction marks, embeddings, overrides and isolates, zero-width characters, the byte-order
// mark, the soft hyphen, annotation marks, tags) and the line and paragraph separators (Zl, Zp).
// They reorder, hide or break the text around them, so a name would not read as it was sent.
bool unsafe_in_name(char32_t cp);

}  // namespace tav_engine::common
