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
    // A peer's name is shown beside «имя не проверено»: it must read as it was sent, with nothing
    // that reorders, hides or breaks it.
    if (common::unsafe_in_name(static_cast<char32_t>(cp))) continue;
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
