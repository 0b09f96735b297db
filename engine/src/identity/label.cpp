#include "tav_engine/identity/label.h"

#include <unistd.h>
#include <utf8proc.h>

#include <optional>

#include "tav_engine/common/text.h"

namespace tav_engine::identity {
namespace {

#ifdef _WIN32
constexpr std::string_view kSystem = "Windows";
#else
constexpr std::string_view kSystem = "Linux";
#endif

constexpr size_t kMaxChars = 80;

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (!common::valid_utf8(name)) return std::nullopt;
  return name;
}

// Marks that reorder or hide the text around them: a peer's name could otherwise be shown in
// another order than it reads, or carry something invisible beside «имя не проверено».
bool hides_order(utf8proc_int32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string clean_label(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t pos = 0;
  size_t kept = 0;
  while (pos < text.size() && kept < kMaxChars) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    const bool bad = len <= 0;
    if (bad) {
      cp = 0xFFFD;
      len = 1;
    }
    const size_t start = pos;
    pos += static_cast<size_t>(len);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || hides_order(cp)) continue;
    if (bad)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, static_cast<size_t>(len)));
    ++kept;
  }
  return out;
}

std::string build_device_label() {
  std::optional<std::string> user = common::env_text("USER");
  if (!user) user = common::env_text("USERNAME");
  std::optional<std::string> computer = common::env_text("COMPUTERNAME");
  if (!computer) computer = host_name();
  const std::string user_part = user.value_or("");
  const std::string computer_part = computer.value_or("");
  std::string label;
  for (std::string_view part : {std::string_view(user_part), std::string_view(computer_part), kSystem}) {
    if (part.empty()) continue;
    if (!label.empty()) label += " · ";
    label += part;
  }
  return clean_label(label);
}

std::string device_label() {
  static const std::string kLabel = build_device_label();
  return kLabel;
}

}  // namespace tav_engine::identity
