// The program's own files: whole writes or none, damaged files kept aside, never over another.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/file_size_limit.h"
#include "support/process.h"
#include "tav_engine/common/files.h"

namespace {

namespace fs = std::filesystem;
using namespace tav_engine::common;

// Reads the whole content of a file in binary mode, so bytes such as \xff and line ends come back
// unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the names of the folder's direct entries only, used to show that no extra or temporary
// file remains.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using tav_test::FileSizeLimit;

TEST(Files, AWriteLandsWholeOrNotAtAll) {
  tav_test::TempDir dir;
  const fs::path file = dir.path() / "recent.json";
  ASSERT_TRUE(write_atomic(file, "old"));
  ASSERT_TRUE(write_atomic(file, "new", 0600));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(tav_test::file_mode(file), 0600u);
  {
    // While full is alive the 5000-byte write fails; the error must name the target file and the
    // old content must survive.
    FileSizeLimit full(1000);
    auto r = write_atomic(file, std::string(5000, 'x'));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(file.string()), std::string::npos) << r.error();
  }
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"recent.json"});  // no temporary file left

  // A missing parent folder is not created: the write fails.
  auto in_missing_folder = write_atomic(dir.path() / "gone" / "x", "1");
  EXPECT_FALSE(in_missing_folder);
}

TEST(Files, ANewFileNeverReplacesAnother) {
  tav_test::TempDir dir;
  auto name = [](int i) { return std::to_string(100 + i) + ".md"; };
  // write_new tries name(0), name(1) and so on and takes the first free one, so the second call
  // lands on 101.md because 100.md exists.
  auto a = write_new(dir.path(), name, "a");
  auto b = write_new(dir.path(), name, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "100.md");
  EXPECT_EQ(b->filename(), "101.md");
  EXPECT_EQ(slurp(*a), "a");
  {
    FileSizeLimit full(10);
    EXPECT_FALSE(write_new(dir.path(), name, std::string(100, 'c')));
  }
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"100.md", "101.md"}));  // nothing empty or partial
}

TEST(Files, ADamagedFileGoesAsideWithEveryByte) {
  tav_test::TempDir dir;
  const fs::path file = dir.path() / "id";
  std::set<fs::path> asides;
  for (const char* bytes : {"12345", "\xff\xfe", ""}) {
    std::ofstream(file, std::ios::binary) << bytes;
    // move_aside renames the file to an id.damaged-... name and keeps its bytes, invalid UTF-8 and
    // empty content included.
    auto aside = move_aside(file);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_TRUE(aside->filename().string().starts_with("id.damaged-")) << *aside;
    EXPECT_EQ(slurp(*aside), bytes);
    EXPECT_FALSE(fs::exists(file));
    asides.insert(*aside);
  }
  EXPECT_EQ(asides.size(), 3u);  // three in one second: none over another
  for (const char* bytes : {"12345", "\xff\xfe"}) {
    bool kept = false;
    // Each earlier content must still be found among the set-aside files, so no later move
    // overwrote an earlier one.
    for (const auto& a : asides) kept = kept || slurp(a) == bytes;
    EXPECT_TRUE(kept) << bytes;
  }

  // A second name only: the file stays where it is, and a later copy lands beside the first.
  std::ofstream(file, std::ios::binary) << "kept";
  // link_aside only adds a second name: the file stays, and two calls in a row give two distinct
  // names.
  auto first = link_aside(file), second = link_aside(file);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("id.damaged-")) << *first;
  EXPECT_EQ(slurp(*second), "kept");
  EXPECT_EQ(slurp(file), "kept");
  EXPECT_FALSE(link_aside(dir.path() / "missing"));

  fs::create_directories(dir.path() / "journal.jsonl" / "inside");  // a folder in its place goes too
  auto folder = move_aside(dir.path() / "journal.jsonl");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_directory(*folder / "inside"));
  EXPECT_FALSE(move_aside(dir.path() / "missing"));
}

TEST(Files, OnlyTheTemporaryFilesOfCutShortWritesAreRemoved) {
  tav_test::TempDir dir;
  for (const char* name : {"recent.json.tmp-a1B2c3", "1700000000.md.tmp-XyZ123", "notes.tmp-1",
                           "keep.tmp-abcdefg", "id", ".tmp-abcdef"})
    std::ofstream(dir.path() / name) << "x";
  fs::create_directories(dir.path() / "folder.tmp-abcdef");
  // Only files named <name>.tmp- plus six letters or digits are removed. A one- or seven-character
  // suffix, a name with nothing before .tmp-, and a folder all stay.
  remove_stale_temporaries(dir.path());
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"notes.tmp-1", "keep.tmp-abcdefg", "id", ".tmp-abcdef",
                                                      "folder.tmp-abcdef"}));
}

TEST(Files, APrivateFolderIsMadeOnlyWhereAFolderCanBe) {
  tav_test::TempDir dir;
  // The missing parent a is created too, and the final folder gets mode 0700.
  ASSERT_TRUE(make_private_dir(dir.path() / "a" / "Tavro"));
  EXPECT_EQ(tav_test::file_mode(dir.path() / "a" / "Tavro"), 0700u);
  std::ofstream(dir.path() / "file") << "x";
  // An existing file in the way is refused with an error containing "не папка", and a path below a
  // file also fails; the file itself is left unchanged.
  auto over_file = make_private_dir(dir.path() / "file");
  ASSERT_FALSE(over_file);
  EXPECT_NE(over_file.error().find("не папка"), std::string::npos) << over_file.error();
  EXPECT_FALSE(make_private_dir(dir.path() / "file" / "Tavro"));
  EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

}  // namespace
