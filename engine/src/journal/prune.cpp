#include "tav_engine/journal/prune.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tav_engine::journal {

void prune_reports(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> reports;
  for (fs::directory_iterator it(data_dir / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") reports.push_back(it->path());
  }
  std::sort(reports.begin(), reports.end());
  constexpr size_t kKeep = 100;
  for (size_t i = 0; i + kKeep < reports.size(); ++i) fs::remove(reports[i], ec);
}

}  // namespace tav_engine::journal
