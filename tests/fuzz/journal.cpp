// The session journal as the program reads it back: whatever the file holds (damaged lines, no final
// line feed, bytes that are not UTF-8, a file past the trim size), reading gives at most 500 records
// and the support report is built; a record appended is then the newest record read, also after a
// last line cut short and when the append trims the file (which drops the damaged lines). The first byte
// picks reading or appending.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "input.h"
#include "tav_engine/common/text.h"
#include "tav_engine/journal/journal.h"

namespace fs = std::filesystem;
namespace journal = tav_engine::journal;

namespace {

// A data folder of this process's own, removed when the replay ends.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("tav-fuzz-journal-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path / "sessions");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Folder dir;
  tav_fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const auto text = tav_fuzz::text(in.rest());
  { std::ofstream(dir.path / "journal.jsonl", std::ios::binary | std::ios::trunc) << text; }
  if (mode & 1) {
    const journal::Json record = {{"event", "end"}, {"n", size}};
    journal::append(dir.path, record);
    // A journal that is not UTF-8 reads as empty until a trim drops its damaged lines.
    const bool trimmed = text.size() + tav_engine::common::json_dump(record).size() + 1 > 524'288;
    const bool whole = trimmed || tav_engine::common::valid_utf8(text);
    auto records = journal::load(dir.path);
    if (whole && (records.empty() || records.front() != record)) std::abort();
  } else if (mode & 2) {
    std::ofstream(dir.path / "sessions" / "1700000000.md", std::ios::binary) << text;
    const auto report = journal::support_report(dir.path, "extra");
    if (!report.starts_with("# Tavro: отчёт для поддержки\n\nextra")) std::abort();
  } else if (journal::load(dir.path).size() > 500) {
    std::abort();
  }
  return 0;
}
