#include "tav_engine/journal/prune.h"

#include <unistd.h>

#include "tav_engine/journal/journal.h"

namespace tav_engine::journal {

void prune_reports(const std::filesystem::path& data_dir) {
  auto reports = report_files(data_dir);
  constexpr size_t kKeep = 100;
  for (size_t i = 0; i + kKeep < reports.size(); ++i)
    ::unlink(reports[i].c_str());  // a folder of that name stays
}

}  // namespace tav_engine::journal
