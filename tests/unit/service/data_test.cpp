#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/file_size_limit.h"
#include "tav_engine/journal/prune.h"
#include "tav_engine/service/data.h"

using namespace tav_engine;
namespace fs = std::filesystem;

namespace {

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tav-data-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TAV_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAV_DATA_DIR");
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(DataDir, UsesTheVariableUnchanged) {
  EXPECT_EQ(service::data_dir(), dir_);
}

TEST(DataDirFallback, AppendsTavro) {
  unsetenv("TAV_DATA_DIR");
  setenv("APPDATA", "/x/roaming", 1);
  EXPECT_EQ(service::data_dir(), fs::path("/x/roaming/Tavro"));
  unsetenv("APPDATA");
  setenv("XDG_DATA_HOME", "/x/share", 1);
  EXPECT_EQ(service::data_dir(), fs::path("/x/share/Tavro"));
  unsetenv("XDG_DATA_HOME");
}

TEST_F(DataDir, HostIdFile) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* keep;     // expected ID when kept, nullptr when replaced
  } cases[] = {
      {"123456789\n", "123456789"},
      {"012345678", "012345678"},
      {" 555666777 \r\n", "555666777"},
      {"12345678", nullptr},
      {"1234567890", nullptr},
      {"1234567a9", nullptr},
      {"\xff\xfe", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    fs::remove_all(dir_);
    if (c.content) write(dir_ / "id", c.content);
    auto stored = service::load_id();
    ASSERT_TRUE(stored) << stored.error();
    const std::string& id = stored->id;
    if (c.keep) {
      EXPECT_EQ(id, c.keep);
      EXPECT_FALSE(stored->made);
      EXPECT_EQ(read(dir_ / "id"), c.content);  // left unchanged
      continue;
    }
    ASSERT_EQ(id.size(), 9u);
    EXPECT_NE(id[0], '0');
    EXPECT_TRUE(stored->made);
    EXPECT_EQ(read(dir_ / "id"), id);
    EXPECT_EQ(service::my_id(), id);  // stable afterwards
    // A damaged ID keeps its bytes beside the new one; a missing one had none to keep.
    EXPECT_EQ(stored->set_aside.has_value(), c.content != nullptr);
    if (stored->set_aside) {
      EXPECT_EQ(stored->set_aside->parent_path(), dir_);
      EXPECT_EQ(read(*stored->set_aside), c.content);
    }
  }
}

// An ID that cannot be read, or a data folder that cannot hold one, never gives this computer a
// new ID: the caller is told why, and what is there stays.
TEST_F(DataDir, AnIdThatCannotBeReadOrStoredIsAnError) {
  fs::create_directories(dir_ / "id" / "inside");
  auto folder = service::load_id();
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find((dir_ / "id").string()), std::string::npos) << folder.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "id" / "inside"));

  fs::remove_all(dir_);
  write(dir_.parent_path() / (dir_.filename().string() + "-file"), "x");
  setenv("TAV_DATA_DIR", (dir_.string() + "-file").c_str(), 1);
  auto over_file = service::load_id();
  fs::remove(dir_.string() + "-file");
  ASSERT_FALSE(over_file);
  EXPECT_NE(over_file.error().find("не папка"), std::string::npos) << over_file.error();
}

// Without HOME, or with one that is not an absolute path, the user database gives the home: a
// relative folder would follow the folder the program happened to be started from.
TEST(DataDirFallback, WithoutAnAbsoluteHomeTheUserDatabaseGivesTheHome) {
  for (const char* v : {"TAV_DATA_DIR", "APPDATA", "XDG_DATA_HOME", "HOME", "USERPROFILE"}) unsetenv(v);
  const fs::path dir = service::data_dir();
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_EQ(dir.filename(), "Tavro");
  EXPECT_EQ(service::xdg_home("XDG_CACHE_HOME", ".cache"),
            dir.parent_path().parent_path().parent_path() / ".cache");
  const std::pair<const char*, const char*> cases[] = {
      {"HOME", "relhome"}, {"HOME", ""}, {"XDG_DATA_HOME", "relative/share"}, {"XDG_DATA_HOME", ""}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    setenv(name, value, 1);
    EXPECT_EQ(service::data_dir(), dir);
    unsetenv(name);
  }
}

TEST(Codes, SixDigitsAndGrouping) {
  // Codes are random: 200 of them out of a million are (but for a rare pair) all different, every
  // position takes many digits, and codes below 100000 keep their leading zero. The chance that a
  // good generator misses any of this is far below one in a million.
  std::set<std::string> codes;
  std::set<char> at[6];
  for (int i = 0; i < 200; ++i) {
    auto c = service::new_code();
    ASSERT_EQ(c.size(), 6u);
    ASSERT_TRUE(std::all_of(c.begin(), c.end(), ::isdigit));
    codes.insert(c);
    for (size_t k = 0; k < 6; ++k) at[k].insert(c[k]);
  }
  EXPECT_GE(codes.size(), 190u);
  for (const auto& digits : at) EXPECT_GE(digits.size(), 8u);
  EXPECT_EQ(at[0].count('0'), 1u);
  EXPECT_EQ(service::grouped("123456789"), "123 456 789");
  EXPECT_EQ(service::grouped("042117"), "042 117");
  EXPECT_EQ(service::grouped("1234"), "123 4");
  EXPECT_EQ(service::grouped(""), "");
}

TEST_F(DataDir, ReportsAreNeverOverwrittenAndPrunedTo100) {
  auto a = service::save_report("first");
  auto b = service::save_report("second");  // same second, most likely
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read(*a), "first");
  EXPECT_EQ(read(*b), "second");
  EXPECT_LT(a->filename().string(), b->filename().string());

  fs::remove_all(dir_ / "sessions");
  for (int i = 0; i < 100; ++i) write(dir_ / "sessions" / (std::to_string(1000000000 + i) + ".md"), "old");
  write(dir_ / "sessions" / "notes.txt", "keep");
  service::save_report("new");
  int md = 0;
  for (auto& e : fs::directory_iterator(dir_ / "sessions")) md += e.path().extension() == ".md";
  EXPECT_EQ(md, 100);
  EXPECT_FALSE(fs::exists(dir_ / "sessions" / "1000000000.md"));
  EXPECT_TRUE(fs::exists(dir_ / "sessions" / "1000000001.md"));
  EXPECT_TRUE(fs::exists(dir_ / "sessions" / "notes.txt"));
}

TEST_F(DataDir, AReportThatCannotBeSavedSaysWhyAndLeavesNoFile) {
  write(dir_ / "sessions" / "1.md", "earlier");
  {
    tav_test::FileSizeLimit full(4);
    auto r = service::save_report("a report longer than the disk's room");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("sessions"), std::string::npos) << r.error();
  }
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir_ / "sessions")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"1.md"});
  EXPECT_EQ(read(dir_ / "sessions" / "1.md"), "earlier");
}

TEST_F(DataDir, PruneToleratesMissingFolder) {
  // Nothing to prune: nothing is made either, and a data folder without reports keeps its files.
  journal::prune_reports(dir_ / "nowhere");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  write(dir_ / "id", "123456789");
  journal::prune_reports(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "sessions"));
  EXPECT_EQ(read(dir_ / "id"), "123456789");
}

TEST(Remembered, ExpiresAtItsDeadline) {
  EXPECT_FALSE(service::args_trusted_left(std::nullopt));
  Remembered r;
  r.key[0] = 7;
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto kept = service::args_trusted_left(r);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key, r.key);
  r.deadline = std::chrono::steady_clock::now();  // equal or past counts as expired
  EXPECT_FALSE(service::args_trusted_left(r));
}

TEST(Probe, AnyValueCounts) {
  unsetenv("TAV_PERMISSION_PROBE");
  EXPECT_FALSE(service::permission_probe());
  setenv("TAV_PERMISSION_PROBE", "", 1);
  EXPECT_TRUE(service::permission_probe());
  unsetenv("TAV_PERMISSION_PROBE");
}
