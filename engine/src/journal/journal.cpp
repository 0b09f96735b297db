#include "tav_engine/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include "tav_engine/common/diag.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"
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
  auto text = common::read_whole(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Every line of `text` that is UTF-8 and parses as one JSON value, oldest first: bytes of a damaged
// line cost that line only.
std::vector<Json> parse_lines(std::string_view text) {
  std::vector<Json> records;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;  // empty: cheaper than a failed parse
    if (!common::valid_utf8(line)) continue;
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

  // A failure half-way leaves the old journal as it was.
  if (auto r = common::write_atomic(path, out, 0644); !r) common::diag("журнал не сокращён: " + r.error());
}

}  // namespace

Result<void> append(const fs::path& dir, const Json& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string line = common::json_dump(record) + '\n';
  const fs::path path = journal_file(dir);
  auto failed = [&](int err) {
    return fail("запись журнала не сохранена в " + path.string() + ": " + common::sys_text(err));
  };

  std::lock_guard lock(writer_lock());
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  struct stat st {};
  const int stat_err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;  // not a plain file
  if (stat_err) {
    ::close(fd);
    return failed(stat_err);
  }
  // A last line cut short (by a crash during an earlier write) would take this record into its own
  // broken line: the record starts a line of its own then.
  char last = '\n';
  if (st.st_size > 0) (void)::pread(fd, &last, 1, st.st_size - 1);
  bool written = write_all(fd, last == '\n' ? line : '\n' + line);
  int err = errno;
  if (!written) {
    // A full disk took part of the line: what was written goes, so that no half record stays, and
    // a journal this record would have begun is not left behind empty.
    (void)::ftruncate(fd, st.st_size);
    if (st.st_size == 0) (void)::unlink(path.c_str());
  } else if (::fdatasync(fd) != 0) {
    written = false;
    err = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return failed(err);
  uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kTrimAbove) trim(dir);
  return {};
}

std::vector<Json> load(const fs::path& dir) {
  auto text = read_file(journal_file(dir));
  if (!text) return {};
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
