/*
 * Checks and repairs UTF-8 and classifies code points for names. One decoder finds the valid
 * sequence at each position; lossy_utf8 and valid_utf8 both walk a string with it. Environment
 * values are returned only when they are valid UTF-8.
 */
#include "tav_engine/common/text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace tav_engine::common {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t sequence_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and code points past U+10FFFF. For example, C0 80 decodes
  // to 0, below kMin[2] = 0x80, and ED A0 80 decodes to 0xD800; both are refused.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence_at(s, i);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Each bad byte becomes one U+FFFD and the scan moves on by one byte, so a truncated E2 82
      // at the end gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence_at(s, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and a value that is not valid UTF-8 both give nullopt; env_present tells the
  // two apart.
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

// Control, format, line-separator and paragraph-separator characters count as unsafe.
bool unsafe_in_name(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace tav_engine::common
