#include "tav_engine/transfer/naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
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

std::string peer_reason(std::string_view text) {
  constexpr size_t kLimit = 400;
  const std::string valid = common::lossy_utf8(text);
  std::string out;
  bool full = false;
  each_char(valid, [&](int32_t cp, std::string_view ch) {
    const auto cat = utf8proc_category(cp);
    if (full || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL ||
        cat == UTF8PROC_CATEGORY_ZP)
      return;
    full = out.size() + ch.size() > kLimit;
    if (!full) out += ch;
  });
  return out;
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

namespace {

// The free path for `name` with the number it got (0: the name itself), trying `first` before any
// other number.
std::optional<std::pair<fs::path, uint64_t>> find_free(const fs::path& folder, std::string_view name,
                                                       uint64_t limit, uint64_t first) {
  fs::path plain = folder / std::string(name);
  if (!exists_no_follow(plain)) return std::pair{std::move(plain), uint64_t{0}};
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  auto numbered = [&](uint64_t n) { return folder / fmt::format("{} ({}){}", stem, n, ext); };
  // The numbers in use are mostly 1 to k without a gap (every earlier copy of the name): doubling
  // finds a free number above them and halving the distance the first one after the taken run,
  // with about 2·log2(k) look-ups where trying each number in turn took k. A remembered number
  // is mostly free at once.
  uint64_t vacant = std::clamp<uint64_t>(first, 1, std::max<uint64_t>(limit, 1));
  uint64_t taken = vacant - 1;  // taken by the memory's word; 0 stands for the plain name
  while (exists_no_follow(numbered(vacant))) {
    taken = vacant;
    if (vacant >= limit) return std::nullopt;
    vacant = std::min(vacant * 2, limit);
  }
  while (vacant - taken > 1) {
    const uint64_t mid = taken + (vacant - taken) / 2;
    (exists_no_follow(numbered(mid)) ? taken : vacant) = mid;
  }
  return std::pair{numbered(vacant), vacant};
}

}  // namespace

std::optional<fs::path> free_path(const fs::path& folder, std::string_view name, uint64_t limit) {
  auto found = find_free(folder, name, limit, 1);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

std::string NameMemory::key(const fs::path& folder, std::string_view name) {
  std::string k = folder.native();
  k += '\0';
  k += name;
  return k;
}

uint64_t NameMemory::next(const fs::path& folder, std::string_view name) const {
  auto it = next_.find(key(folder, name));
  return it == next_.end() ? 1 : it->second;
}

void NameMemory::placed(const fs::path& folder, std::string_view name, uint64_t n) {
  if (n == 0) return;  // a name still free needs no hint
  if (next_.size() >= MEMORY_LIMIT) next_.clear();
  next_[key(folder, name)] = n + 1;
}

std::string PlaceError::text() const {
  if (err == 0) return "в папке " + folder.string() + " не нашлось свободного имени";
  return common::sys_text(err, folder);
}

std::string PlaceError::plain() const {
  return err == 0 ? "не нашлось свободного имени" : common::sys_text(err);
}

Placed<std::pair<fs::path, File>> create_free(const fs::path& folder, std::string_view name,
                                              NameMemory* memory) {
  // A file or link that appears between the check and the creation makes O_EXCL fail; the next
  // free name is tried then. The bound only keeps a hostile folder from spinning forever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto p = find_free(folder, name, NUMBER_LIMIT, memory ? memory->next(folder, name) : 1);
    if (!p) break;
    int fd = ::open(p->first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (memory) memory->placed(folder, name, p->second);
      return std::pair{std::move(p->first), File(fd)};
    }
    if (errno != EEXIST) return std::unexpected(PlaceError{errno, folder});
  }
  return std::unexpected(PlaceError{0, folder});
}

Placed<fs::path> rename_free(const fs::path& from, const fs::path& folder, std::string_view name,
                             NameMemory* memory) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto vacant = find_free(folder, name, NUMBER_LIMIT, memory ? memory->next(folder, name) : 1);
    if (!vacant) break;
    const fs::path& to = vacant->first;
    int err = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      err = 0;
    } else {
      err = errno;
      if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
          ::unlink(from.c_str());
          err = 0;
        } else {
          err = errno;
        }
      }
    }
    if (err == 0) {
      if (memory) memory->placed(folder, name, vacant->second);
      return to;
    }
    if (err != EEXIST) return std::unexpected(PlaceError{err, folder});
  }
  return std::unexpected(PlaceError{0, folder});
}

void mark_foreign(const fs::path& path) {
  // Never follows a link: only the file itself carries the mark.
  (void)::lsetxattr(path.c_str(), ZONE_ATTR, ZONE_MARK.data(), ZONE_MARK.size(), 0);
}

}  // namespace tav_engine::transfer
