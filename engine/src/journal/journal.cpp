#include "tav_engine/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "tav_engine/common/text.h"

namespace tav_engine::journal {
namespace fs = std::filesystem;
namespace {

constexpr uintmax_t kTrimAbove = 524'288;
constexpr size_t kKeep = 500;

// Appends and trims of this process run one at a time: a trim rewrites the file from what it has
// read, and an append slipped in between would be lost; two appends never interleave their bytes.
std::mutex& writer_lock() {
  static std::mutex lock;
  return lock;
}

fs::path journal_file(const fs::path& dir) {
  return dir / "journal.jsonl";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Every line of `text` that parses as one JSON value, oldest first. A line holding bytes that
// are not UTF-8 does not parse, so only the damaged lines of a damaged file are lost.
std::vector<Json> parse_lines(std::string_view text) {
  std::vector<Json> records;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;  // empty: cheaper than a failed parse
    if (auto record = common::json_parse(line)) records.push_back(std::move(*record));
  }
  return records;
}

// Rewrites the journal with its newest kKeep records that parse. The new content goes to a side
// file that then replaces the journal in one rename, so a failure half-way leaves the old journal.
void trim(const fs::path& dir) {
  const fs::path path = journal_file(dir);
  auto text = read_file(path);
  if (!text) return;
  auto records = parse_lines(*text);
  // Nothing that parses (only damage could do that, the last append being whole): keep the file
  // rather than empty it.
  if (records.empty()) return;
  size_t first = records.size() > kKeep ? records.size() - kKeep : 0;
  std::string out;
  for (size_t i = first; i < records.size(); ++i) out += common::json_dump(records[i]) + '\n';

  const fs::path side = dir / "journal.jsonl.new";
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  bool written = write_all(fd, out);
  written = ::close(fd) == 0 && written;
  std::error_code ec;
  if (written) fs::rename(side, path, ec);
  if (!written || ec) fs::remove(side, ec);
}

}  // namespace

void append(const fs::path& dir, const Json& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string line = common::json_dump(record) + '\n';
  const fs::path path = journal_file(dir);

  std::lock_guard lock(writer_lock());
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // A last line cut short (by a crash or a full disk during an earlier write) would take this
    // record into its own broken line: the record starts a line of its own then.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0) (void)::pread(fd, &last, 1, st.st_size - 1);
    write_all(fd, last == '\n' ? line : '\n' + line);
    ::close(fd);
  }
  uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kTrimAbove) trim(dir);
}

std::vector<Json> load(const fs::path& dir) {
  auto text = read_file(journal_file(dir));
  if (!text || !common::valid_utf8(*text)) return {};
  auto records = parse_lines(*text);
  std::reverse(records.begin(), records.end());
  if (records.size() > kKeep) records.resize(kKeep);
  return records;
}

std::vector<fs::path> report_files(const fs::path& dir) {
  std::vector<fs::path> reports;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") reports.push_back(it->path());
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

std::string support_report(const fs::path& dir, std::string_view extra) {
  std::string out = "# Tavro: отчёт для поддержки\n\n";
  out += extra;
  out += "\n\n## Журнал (новые сверху)\n\n";
  auto records = load(dir);
  for (size_t i = 0; i < records.size() && i < 100; ++i) out += common::json_dump(records[i]) + '\n';
  out += "\n## Технические отчёты последних сессий\n";
  auto reports = report_files(dir);
  size_t shown = 0;
  for (auto it = reports.rbegin(); it != reports.rend() && shown < 10; ++it, ++shown) {
    out += "\n----- " + common::lossy_utf8(it->filename().native()) + " -----\n\n";
    if (auto text = read_file(*it); text && common::valid_utf8(*text)) out += *text;
  }
  return out;
}

}  // namespace tav_engine::journal
