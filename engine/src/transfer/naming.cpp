#include "tav_engine/transfer/naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"

namespace tav_engine::transfer {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_NAME = 200;
constexpr size_t MAX_EXTENSION = 20;  // bytes, the full stop included

// By length, not up to a NUL: a NUL inside a peer's name is a character like any other control
// character, replaced later, and must not cut the name short.
std::string nfc(std::string_view text) {
  const std::string valid = common::lossy_utf8(text);
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &raw,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> out(raw, &std::free);
  return n >= 0 && out ? std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(n))
                       : valid;
}

// Calls f(code point, its bytes) for each character of valid UTF-8.
template <class F>
void each_char(std::string_view s, F f) {
  size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (len <= 0) len = 1;  // cannot happen after nfc(); keeps the loop finite
    f(cp, s.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
}

// The characters no name may carry (control and format characters, line and paragraph
// separators), and the characters Windows refuses in a name. The format characters are the
// direction overrides, isolates and marks, zero-width characters and the byte-order mark that change
// how the rest of a name is ordered or shown, so that "evil" U+202E "txt.exe" reads as a text file.
// The zero-width joiners are format characters too: inside some scripts and emoji they only shape
// the text, but they also make two names that look alike differ, and a visible "_" there costs less
// than a name that hides something. A line separator would break the name in two where it is shown.
bool replaced(int32_t cp) {
  if (common::unsafe_in_name(static_cast<char32_t>(cp))) return true;
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '|':
    case '?':
    case '*':
    case '"':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

bool reserved(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
         base[3] <= '9';
}

// The longest prefix of whole characters that fits in `limit` bytes.
std::string_view cut(std::string_view s, size_t limit) {
  size_t end = 0;
  bool full = false;
  each_char(s, [&](int32_t, std::string_view ch) {
    if (full || end + ch.size() > limit) {
      full = true;
      return;
    }
    end += ch.size();
  });
  return s.substr(0, end);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The download folder of the desktop: the user-dirs file, else XDG_DOWNLOAD_DIR, else ~/Downloads.
fs::path download_folder(const fs::path& home) {
  fs::path config = home / ".config";
  if (auto c = common::env_text("XDG_CONFIG_HOME"); c && !c->empty() && fs::path(*c).is_absolute())
    config = *c;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = trim(line, " \t");
    if (!v.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    v.remove_prefix(sizeof "XDG_DOWNLOAD_DIR=" - 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME/")) return home / std::string(v.substr(6));
    if (v.starts_with("/")) return fs::path(std::string(v));
  }
  if (auto d = common::env_text("XDG_DOWNLOAD_DIR"); d && fs::path(*d).is_absolute()) return *d;
  return home / "Downloads";
}

}  // namespace

std::string safe_name(std::string_view raw) {
  std::string text = nfc(raw);
  if (auto slash = text.find_last_of("/\\"); slash != std::string::npos) text.erase(0, slash + 1);
  std::string clean;
  each_char(text, [&](int32_t cp, std::string_view ch) {
    if (replaced(cp)) {
      clean += '_';
    } else {
      clean += ch;
    }
  });
  std::string name(trim(clean, " ."));
  if (name.empty() || reserved(name)) name = std::string(trim("файл " + name, " \t\r\n\v\f"));
  if (name.size() <= MAX_NAME) return name;
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= MAX_EXTENSION) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }
  return std::string(cut(stem, MAX_NAME - ext.size())) + std::string(ext);
}

fs::path inbox() {
  if (auto d = common::env_text("TAV_DOWNLOADS")) return fs::path(*d);
  fs::path home = ".";
  if (auto h = common::env_text("HOME")) {
    home = *h;
  } else if (auto u = common::env_text("USERPROFILE")) {
    home = *u;
  }
  return download_folder(home) / "Tavro";
}

std::optional<fs::path> free_path(const fs::path& folder, std::string_view name, uint64_t limit) {
  fs::path first = folder / std::string(name);
  if (!exists_no_follow(first)) return first;
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  auto numbered = [&](uint64_t n) { return folder / fmt::format("{} ({}){}", stem, n, ext); };
  // The numbers in use are mostly 1 to k without a gap (every earlier copy of the name): doubling
  // finds a free number above them and halving the distance the first one after the taken run,
  // with about 2·log2(k) look-ups where trying each number in turn took k.
  uint64_t taken = 0;  // 0 stands for the plain name
  uint64_t vacant = 1;
  while (exists_no_follow(numbered(vacant))) {
    taken = vacant;
    if (vacant >= limit) return std::nullopt;
    vacant = std::min(vacant * 2, limit);
  }
  while (vacant - taken > 1) {
    const uint64_t mid = taken + (vacant - taken) / 2;
    (exists_no_follow(numbered(mid)) ? taken : vacant) = mid;
  }
  return numbered(vacant);
}

Result<std::pair<fs::path, File>> create_free(const fs::path& folder, std::string_view name) {
  // A file or link that appears between the check and the creation makes O_EXCL fail; the next
  // free name is tried then. The bound only keeps a hostile folder from spinning forever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto p = free_path(folder, name);
    if (!p) break;
    int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(*p), File(fd)};
    if (errno != EEXIST) return fail(common::sys_text(errno, folder));
  }
  return fail("в папке " + folder.string() + " не нашлось свободного имени");
}

Result<fs::path> rename_free(const fs::path& from, const fs::path& folder, std::string_view name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto vacant = free_path(folder, name);
    if (!vacant) break;
    const fs::path& to = *vacant;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: a hard link never replaces either.
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return to;
      }
      err = errno;
    }
    if (err != EEXIST) return fail(common::sys_text(err, folder));
  }
  return fail("в папке " + folder.string() + " не нашлось свободного имени");
}

void mark_foreign(const fs::path& path) {
  // Never follows a link: only the file itself carries the mark.
  (void)::lsetxattr(path.c_str(), ZONE_ATTR, ZONE_MARK.data(), ZONE_MARK.size(), 0);
}

}  // namespace tav_engine::transfer
