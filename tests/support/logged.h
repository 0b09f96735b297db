#pragma once
// A child process of an end-to-end test whose output goes to a file in a folder of its own (its
// data folder too), with helpers to read and wait for what it printed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace tav_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LoggedRun {
  std::unique_ptr<TempDir> data = std::make_unique<TempDir>();
  std::filesystem::path out = data->path() / "out.txt";
  std::optional<Process> proc;

  std::string output() const { return read_file(out); }
  bool has(const std::string& s) const { return output().find(s) != std::string::npos; }
  size_t count(const std::string& s) const {
    size_t n = 0;
    const std::string o = output();
    for (size_t p = o.find(s); p != std::string::npos; p = o.find(s, p + 1)) ++n;
    return n;
  }
  // Waits until `s` was printed at least `times` times.
  bool wait_for(const std::string& s, size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (count(s) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace tav_test
