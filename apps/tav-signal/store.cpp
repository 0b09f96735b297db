/*
 * Opens the server's file of bindings and paused sources under an exclusive lock, reads its lines
 * into `Bindings` and `WrongCodes`, and writes it whole again on `save`. `open` takes the lock
 * first, removes temporaries left by cut-short writes, then parses: a file without the header line
 * is read in the older two-field form. A file with unreadable lines, or a last line without its
 * newline, is moved aside after what could be read is kept. `stale` reports whether the caller
 * should save at once; a successful `save` clears it.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tav_engine/common/diag.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"

namespace tav_signal {

namespace common = tav_engine::common;
using tav_engine::fail;
using tav_engine::Result;

namespace {

constexpr std::string_view kHeader = "tav-signal 1";

// Splits at every single space, so two spaces in a row give an empty field and fail the record's
// checks; a trailing space adds no field. Example: "b id key 5" gives four fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t sp = line.find(' ', i);
    if (sp == std::string_view::npos) sp = line.size();
    out.push_back(line.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

// True only when all of a non-empty `text` is a number that fits `T`, so "12x" and an overflowing
// value both fail.
template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Accepts 1 to 64 characters, each printable ASCII other than space.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// One line into `bindings` or `wrong`; false when it is not a record.
bool read_line(std::string_view line, bool legacy, Bindings& bindings, WrongCodes& wrong,
               Store::Clock::time_point now, int64_t unix_now) {
  auto f = fields(line);
  // Whole days since 1970: a `unix_now` of 172800 gives day 2.
  const uint32_t today = uint32_t(unix_now / 86400);
  if (legacy) {
    // The older form: "<id> <key>", the first line of an ID deciding.
    if (f.size() != 2 || !valid_name(f[0])) return false;
    auto key = tav_engine::identity::public_from_b64(f[1]);
    if (!key) return false;
    bindings.restore(std::string(f[0]), *key, today);
    return true;
  }
  if (f.size() == 4 && f[0] == "b") {
    auto key = tav_engine::identity::public_from_b64(f[2]);
    uint32_t day = 0;
    if (!valid_name(f[1]) || !key || !number(f[3], day)) return false;
    // A stored day later than today is taken as today.
    bindings.restore(std::string(f[1]), *key, std::min(day, today));
    return true;
  }
  if (f.size() == 8 && f[0] == "p") {
    WrongCodes::Saved s;
    if (!valid_name(f[1]) || f[2].size() != 1 ||
        std::string_view("sn*").find(f[2][0]) == std::string_view::npos || !valid_name(f[3]) ||
        !number(f[4], s.in_a_row) || !number(f[5], s.pauses) || !number(f[6], s.paused_until) ||
        !number(f[7], s.last))
      return false;
    s.id = f[1];
    s.kind = f[2][0];
    s.name = f[3];
    wrong.restore(s, now, unix_now);
    return true;
  }
  return false;
}

// Temporary files of writes of this file that a crash cut short ("<name>.tmp-XXXXXX"); the folder
// may hold other programs' files, which stay.
void remove_own_temporaries(const std::filesystem::path& path) {
  // Only names of exactly six characters after "<name>.tmp-" are removed; errors in listing or
  // checking the folder are ignored.
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6 && it->is_regular_file(kind))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& path, Bindings& bindings, WrongCodes& wrong,
                          Clock::time_point now, int64_t unix_now) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string lock_path = path.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("не удалось открыть {}: {}", lock_path, common::sys_text(errno)));
  // Made before the lock is tried so that a failed `flock` still closes `fd` through the
  // destructor.
  Store store(path, fd);
  // Non-blocking: a second server fails at once instead of waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(fmt::format("файл привязок {} занят другим запуском tav-signal", path.string()));
  remove_own_temporaries(path);

  auto text = common::read_whole(path);
  if (!text) {
    // A missing file is a first start: an empty store, not stale.
    if (text.error() == ENOENT) return store;
    // Never start with no bindings because they merely could not be read.
    return fail(fmt::format("не удалось прочитать {}: {}", path.string(), common::sys_text(text.error())));
  }
  std::string_view rest = *text;
  auto next_line = [&](std::string_view& line) {
    if (rest.empty()) return false;
    size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return true;
  };
  std::string_view line;
  bool legacy = true;
  // Keeps the text's start so that, without the header, the first line is read again as a record
  // of the older form.
  if (std::string_view first = rest; next_line(line) && line == kHeader) {
    legacy = false;
  } else {
    rest = first;
  }
  size_t bad = 0;
  while (next_line(line)) {
    if (line.empty()) continue;
    if (!read_line(line, legacy, bindings, wrong, now, unix_now)) ++bad;
  }
  // A file that does not end its last line was cut short: kept aside too.
  if (!text->empty() && text->back() != '\n') ++bad;
  // An older-form file is rewritten in the new form even when it read cleanly.
  store.stale_ = legacy || bad > 0;
  if (bad > 0) {
    // Nothing read is discarded: the entries already in `bindings` and `wrong` stay, and the
    // damaged file is kept for inspection.
    auto aside = common::move_aside(path);
    if (!aside) return fail(aside.error());
    common::diagf("tav-signal: {} повреждён (неверных строк: {}), отложен как {}; прочитано привязок: {}",
                  path.string(), bad, aside->string(), bindings.size());
  }
  return store;
}

Store::Store(Store&& o) noexcept
    : path_(std::move(o.path_)), lock_fd_(std::exchange(o.lock_fd_, -1)), stale_(o.stale_) {}

Store::~Store() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string store_text(const Bindings& bindings, const WrongCodes& wrong, Store::Clock::time_point now,
                       int64_t unix_now) {
  std::string out;
  // Reserves about 72 bytes per binding plus room for the header, so the string does not
  // reallocate for typical lines.
  out.reserve(bindings.size() * 72 + 64);
  out.append(kHeader).push_back('\n');
  bindings.each([&](const std::string& id, const Bindings::Key& key, uint32_t day) {
    fmt::format_to(std::back_inserter(out), "b {} {} {}\n", id, key.b64(), day);
  });
  for (const auto& p : wrong.paused(now, unix_now))
    fmt::format_to(std::back_inserter(out), "p {} {} {} {} {} {} {}\n", p.id, p.kind, p.name, p.in_a_row,
                   p.pauses, p.paused_until, p.last);
  return out;
}

Result<void> Store::save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                         int64_t unix_now) {
  auto r = common::write_atomic(path_, store_text(bindings, wrong, now, unix_now), 0600);
  // `stale_` is cleared only when the write succeeded, so a failed save is retried.
  if (r) stale_ = false;
  return r;
}

}  // namespace tav_signal
