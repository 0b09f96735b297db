#include "tav_engine/service/data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "tav_engine/common/random.h"
#include "tav_engine/common/text.h"
#include "tav_engine/journal/prune.h"

namespace tav_engine::service {
namespace fs = std::filesystem;

fs::path data_dir() {
  if (auto v = common::env_text("TAV_DATA_DIR")) return fs::path(*v);
  if (auto v = common::env_text("APPDATA")) return fs::path(*v) / "Tavro";
  // The platform's roaming application-data folder.
  if (auto v = common::env_text("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v) / "Tavro";
  if (auto v = common::env_text("HOME"); v && !v->empty()) return fs::path(*v) / ".local" / "share" / "Tavro";
  if (auto v = common::env_text("USERPROFILE")) return fs::path(*v) / "AppData" / "Roaming" / "Tavro";
  return fs::path("Tavro");
}

namespace {

bool nine_digits(std::string_view s) {
  return s.size() == 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_space(std::string_view s) {
  // Unicode white space that can surround the digits in practice: ASCII blanks and line ends,
  // NBSP and the BOM-free Unicode spaces are not expected from our own writes.
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string my_id() {
  const fs::path dir = data_dir();
  {
    std::ifstream in(dir / "id", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (common::valid_utf8(text)) {
        auto t = trim_space(text);
        if (nine_digits(t)) return std::string(t);
      }
    }
  }
  std::string id = std::to_string(common::random_range(100'000'000, 1'000'000'000));
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(dir / "id", std::ios::binary | std::ios::trunc);
  out << id;
  return id;
}

void store_id(const std::string& id) {
  if (!nine_digits(id)) return;
  const fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(dir / "id", std::ios::binary | std::ios::trunc);
  out << id;
}

std::string new_code() {
  std::string s = std::to_string(common::random_range(0, 1'000'000));
  return std::string(6 - s.size(), '0') + s;
}

std::string grouped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    if (i) out += ' ';
    out += text.substr(i, 3);
  }
  return out;
}

std::optional<fs::path> save_report(std::string_view text) {
  const fs::path base = data_dir();
  const fs::path dir = base / "sessions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::optional<fs::path> written;
  // Two reports in the same second must not replace each other: create exclusively and take
  // the next free second, which keeps the names in the order of saving.
  for (int tries = 0; tries < 1000; ++tries, ++secs) {
    fs::path p = dir / (std::to_string(secs) + ".md");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (ok) written = p;
    break;
  }
  journal::prune_reports(base);
  return written;
}

bool permission_probe() {
  return common::env_present("TAV_PERMISSION_PROBE");
}

std::optional<Remembered> args_trusted_left(const std::optional<Remembered>& remembered) {
  if (!remembered) return std::nullopt;
  if (std::chrono::steady_clock::now() < remembered->deadline) return remembered;
  return std::nullopt;
}

}  // namespace tav_engine::service
