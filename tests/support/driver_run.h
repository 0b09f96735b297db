#pragma once
// A session-driving child process of a bench (session_driver, facade_driver): a data folder of its
// own with its output and report, started with the environment it is given, and the figures read
// back from a session's Markdown report.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/logged.h"

namespace tav_test {

struct DriverRun : LoggedRun {
  std::filesystem::path report = data->path() / "report.md";

  // Starts `argv` with `env` and TAV_DATA_DIR set to the run's data folder.
  void start(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
    env["TAV_DATA_DIR"] = data->path().string();
    proc = Process::start(argv, env, out);
  }
};

// What an operator's report says of the pictures, as printed there ("" when missing): capture to
// decoded picture, median and 95th percentile in ms, and frames received / decoded.
struct PictureFigures {
  std::string median, p95, decoded;
};

inline PictureFigures picture_figures(const std::string& report) {
  const std::string num = "(-?[0-9.]+)";
  PictureFigures f;
  std::smatch m;
  if (std::regex_search(
          report, m,
          std::regex("итого: захват → готовая картинка\\*\\* \\| " + num + " \\| " + num + " \\| " + num)))
    f.median = m[2], f.p95 = m[3];
  if (std::regex_search(report, m, std::regex("Кадров получено / декодировано \\| ([^|]*) \\|")))
    f.decoded = m[1];
  return f;
}

// The stream's rate in a report, in Mbit/s ("" when missing).
inline std::string stream_mbps(const std::string& report) {
  std::smatch m;
  return std::regex_search(report, m, std::regex("\\| Поток \\| ([0-9.]+) Мбит/с")) ? m[1].str()
                                                                                    : std::string();
}

}  // namespace tav_test
