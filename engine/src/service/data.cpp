#include "tav_engine/service/data.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include "tav_engine/common/diag.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/random.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"
#include "tav_engine/journal/prune.h"

namespace tav_engine::service {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
      pw.pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(pw.pw_dir);
}

// The variable's value when it is an absolute path. A relative one (the empty one included) would
// follow the folder the program happened to be started from, so it counts as unset, as the XDG
// rules say of their variables.
std::optional<fs::path> absolute_env(const char* name) {
  if (auto v = common::env_text(name); v && fs::path(*v).is_absolute()) return fs::path(*v);
  return std::nullopt;
}

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  return user_database_home().value_or(fs::path());
}

}  // namespace

fs::path xdg_home(const char* variable, const fs::path& under_home) {
  if (auto v = absolute_env(variable)) return *v;
  if (auto home = home_dir(); !home.empty()) return home / under_home;
  return {};
}

void settle_home_environment() {
  if (!absolute_env("HOME")) {
    if (auto home = user_database_home())
      ::setenv("HOME", home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  for (const char* v :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    if (!absolute_env(v)) ::unsetenv(v);
}

fs::path data_dir() {
  if (auto v = common::env_text("TAV_DATA_DIR")) return fs::path(*v);
  if (auto v = absolute_env("APPDATA")) return *v / "Tavro";
  if (auto v = absolute_env("XDG_DATA_HOME")) return *v / "Tavro";
  if (auto v = absolute_env("HOME")) return *v / ".local" / "share" / "Tavro";
  if (auto v = absolute_env("USERPROFILE")) return *v / "AppData" / "Roaming" / "Tavro";
  // Without a usable HOME the user's home comes from the user database: the data must not follow
  // the folder the program happened to be started from.
  if (auto home = user_database_home()) return *home / ".local" / "share" / "Tavro";
  return {};
}

Result<fs::path> make_data_dir() {
  const fs::path dir = data_dir();
  if (dir.empty()) return fail("не найдена папка для данных программы: у пользователя нет домашней папки");
  if (auto made = common::make_private_dir(dir); !made) return fail(made.error());
  return dir;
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

Result<StoredId> load_id() {
  auto dir = make_data_dir();
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / "id";
  StoredId out;
  if (auto text = common::read_whole(path)) {
    if (common::valid_utf8(*text)) {
      auto t = trim_space(*text);
      if (nine_digits(t)) {
        out.id = std::string(t);
        return out;
      }
    }
    auto aside = common::move_aside(path);
    if (!aside) return fail(aside.error());
    common::diagf("{} повреждён, отложен как {}", path.string(), aside->string());
    out.set_aside = std::move(*aside);
  } else if (text.error() != ENOENT) {
    // A new ID would make this computer another one for every operator who knows it.
    return fail("не удалось прочитать " + path.string() + ": " + common::sys_text(text.error()));
  }
  out.id = std::to_string(common::random_range(100'000'000, 1'000'000'000));
  out.made = true;
  if (auto saved = common::write_atomic(path, out.id, 0644); !saved) return fail(saved.error());
  return out;
}

std::string my_id() {
  if (auto stored = load_id()) return stored->id;
  return std::to_string(common::random_range(100'000'000, 1'000'000'000));
}

Result<void> store_id(const std::string& id) {
  if (!nine_digits(id)) return fail("не ID: " + id);
  auto dir = make_data_dir();
  if (!dir) return fail(dir.error());
  return common::write_atomic(*dir / "id", id, 0644);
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

Result<fs::path> save_report(std::string_view text) {
  const fs::path base = data_dir();
  const fs::path dir = base / "sessions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // Two reports in the same second must not replace each other: the next free second is taken,
  // which keeps the names in the order of saving.
  auto written = common::write_new(
      dir, [secs](int i) { return std::to_string(secs + i) + ".md"; }, text, 0644);
  journal::prune_reports(base);
  if (!written) return fail(written.error());
  return *written;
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
