#include "session_end.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav_engine/journal/journal.h"
#include "tav_engine/service/data.h"

namespace tav {

void show_session_end(App& app, const std::string& who, const std::string& took) {
  Shell& shell = app.shell;
  if (shell.has_window("main")) {
    shell.show("main");
    shell.unminimise("main");
    shell.set_always_on_top("main", true);
    shell.focus("main");
  }
  shell.emit("session-ended", Json{{"who", who}, {"took", took}});
}

tav_engine::Result<void> log_session(std::string_view dir, std::string_view peer,
                                     std::optional<bool> verified, std::string_view device,
                                     std::string_view id, const std::optional<std::string>& took,
                                     std::string_view result, uint32_t files_in, uint32_t files_out) {
  Json record{{"at", unix_now()},
              {"dir", dir},
              {"peer", peer},
              {"device", device},
              {"id", id},
              {"took", took ? Json(*took) : Json(nullptr)},
              {"result", result},
              {"files_in", files_in},
              {"files_out", files_out}};
  if (verified) record["verified"] = *verified;
  return tav_engine::journal::append(tav_engine::service::data_dir(), record);
}

std::string took(uint64_t s) {
  if (s < 60) return std::to_string(s) + " с";
  if (s < 3600) return std::to_string(s / 60) + " мин " + std::to_string(s % 60) + " с";
  return std::to_string(s / 3600) + " ч " + std::to_string(s % 3600 / 60) + " мин";
}

uint64_t seconds_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

uint64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void diag(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  // One line at a time: a line that does not fit is taken back whole, which needs the log's length
  // before it, untouched by another line meanwhile.
  static std::mutex one_line;
  const std::lock_guard lock(one_line);
  // Opening for appending creates the file but never the folder; one write keeps the line whole.
  const std::filesystem::path dir = tav_engine::service::data_dir();
  if (dir.empty()) return;
  const std::filesystem::path path = dir / "diag.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  const std::string stamped = std::to_string(unix_now()) + " " + line;
  const auto written = ::write(fd, stamped.data(), stamped.size());
  // A full disk takes none or part of the line: no empty log and no cut line are left behind.
  if (written != static_cast<ssize_t>(stamped.size()) && sized) {
    if (before.st_size == 0) {
      ::unlink(path.c_str());
    } else {
      [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
    }
  }
  ::close(fd);
}

}  // namespace tav
