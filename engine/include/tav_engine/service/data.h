#pragma once
// Data folder, host ID, access codes and session reports.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tav_engine/session/args.h"

namespace tav_engine::service {

// TAV_DATA_DIR when set (unchanged), else $APPDATA/Tavro, else $XDG_DATA_HOME/Tavro or
// ~/.local/share/Tavro. Creates nothing.
std::filesystem::path data_dir();
// The stored nine-digit host ID, or a new one made, stored and returned.
std::string my_id();
// Stores `id` as the host ID (nine digits; anything else is not stored).
void store_id(const std::string& id);
// A fresh six-digit access code.
std::string new_code();
// "123456789" -> "123 456 789".
std::string grouped(std::string_view text);
// Writes the report as sessions/<unix seconds>.md without ever replacing an existing report,
// then keeps the newest 100. Returns the path written, if any.
std::optional<std::filesystem::path> save_report(std::string_view text);
bool permission_probe();
// The remembered operator while its deadline lies strictly in the future.
std::optional<Remembered> args_trusted_left(const std::optional<Remembered>& remembered);

}  // namespace tav_engine::service
