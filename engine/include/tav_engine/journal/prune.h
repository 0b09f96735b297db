#pragma once
#include <filesystem>

namespace tav_engine::journal {

// Keeps the newest 100 ".md" reports in data_dir/sessions (smallest names deleted first).
void prune_reports(const std::filesystem::path& data_dir);

}  // namespace tav_engine::journal
