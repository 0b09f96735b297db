#pragma once
// A fresh data folder per test, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/process.h"

namespace tav_identity_test {

namespace fs = std::filesystem;

inline std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const fs::path& p) {
  return tav_test::file_mode(p);
}

// The one entry of `dir` that a damaged `name` was moved to ("<name>.damaged-<time>"); an empty
// path when there is none.
inline fs::path set_aside(const fs::path& dir, const std::string& name) {
  fs::path found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(name + ".damaged-")) continue;
    if (!found.empty()) ADD_FAILURE() << "two files set aside for " << name;
    found = it->path();
  }
  return found;
}

// The data folder is TAV_DATA_DIR = <temp>/data, not created yet.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TAV_DATA_DIR", data.c_str(), 1); }
  void TearDown() override { ::unsetenv("TAV_DATA_DIR"); }

  tav_test::TempDir tmp;
  fs::path data = tmp.path() / "data";
};

// A data folder where nothing can be created, even by root: reads find nothing, writes fail.
inline const char* kUnwritableDataDir = "/proc/self/tavro-identity-test";

}  // namespace tav_identity_test
