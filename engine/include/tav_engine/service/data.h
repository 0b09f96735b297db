#pragma once
// Data folder, host ID, access codes and session reports.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tav_engine/result.h"
#include "tav_engine/session/args.h"

namespace tav_engine::service {

// TAV_DATA_DIR when set (unchanged), else $APPDATA/Tavro, else $XDG_DATA_HOME/Tavro or
// ~/.local/share/Tavro, the home taken from the user database when HOME is unset. Variables other
// than TAV_DATA_DIR count only when they hold an absolute path. Empty when no home can be found.
// Creates nothing.
std::filesystem::path data_dir();
// A base folder of the user's: `variable` (e.g. XDG_CACHE_HOME) when it is an absolute path, else
// `under_home` in the home (HOME when absolute, else the user database's); empty without a home.
std::filesystem::path xdg_home(const char* variable, const std::filesystem::path& under_home);
// Makes HOME and the XDG base-folder variables absolute or unset, before the libraries below the
// program (GLib, dconf, WebKit, fontconfig) read them: they would put their files under the current
// folder for a relative or empty one. HOME becomes the user database's home. Changes the process's
// environment: call it before any other thread runs.
void settle_home_environment();
// The data folder, made (readable by its owner only) when missing. Errors: no folder can be
// found, its path names something that is not a folder, or it cannot be made.
Result<std::filesystem::path> make_data_dir();

// The host ID as the "id" file gave it.
struct StoredId {
  std::string id;
  bool made = false;  // a new ID was made and stored (there was none, or it was damaged)
  // Where a damaged "id" file was moved before the new ID replaced it.
  std::optional<std::filesystem::path> set_aside;
};
// The stored nine-digit host ID; a missing one is made and stored, a damaged one moved aside
// first (never overwritten). A file that exists but cannot be read, or a new ID that cannot be
// stored, is an error: this computer never silently becomes another one.
Result<StoredId> load_id();
// `load_id`'s ID; on an error a new ID for this run only.
std::string my_id();
// Stores `id` as the host ID (nine digits; anything else is refused).
Result<void> store_id(const std::string& id);
// A fresh six-digit access code.
std::string new_code();
// "123456789" -> "123 456 789".
std::string grouped(std::string_view text);
// Writes the report as sessions/<unix seconds>.md, atomically and without ever replacing an
// existing report, then keeps the newest 100. Returns the path written, or why it was not.
Result<std::filesystem::path> save_report(std::string_view text);
bool permission_probe();
// The remembered operator while its deadline lies strictly in the future.
std::optional<Remembered> args_trusted_left(const std::optional<Remembered>& remembered);

}  // namespace tav_engine::service
