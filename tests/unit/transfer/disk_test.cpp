// The disk queue of received files: jobs in order on its own thread, results taken by the owner,
// and no partial file left behind whichever way a file ends.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "support/file_size_limit.h"
#include "support/process.h"
#include "tav_engine/transfer/disk.h"
#include "tav_engine/transfer/file.h"

using namespace tav_engine;
using namespace tav_engine::transfer;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace

TEST(DiskQueue, SavesInOrderAndDropsWithoutTrace) {
  tav_test::TempDir dir;
  std::atomic<int> wakes{0};
  std::vector<DiskResult> results;
  {
    DiskQueue q([&] { ++wakes; });
    q.open(1, dir.path(), "a.txt");
    q.write(1, bytes("one "));
    q.write(1, bytes("two"));
    q.finish(1, 7);
    q.open(2, dir.path(), "b.txt");
    q.write(2, bytes("lost"));
    q.drop(2);
    q.open(3, dir.path() / "sub" / "deeper", "a.txt");  // folders made as needed
    q.finish(3, 0);
    q.flush();
    results = q.take();
    EXPECT_GE(wakes.load(), 1);
    EXPECT_TRUE(q.take().empty());
  }
  ASSERT_EQ(results.size(), 2u);  // a dropped file has no result
  EXPECT_EQ(results[0].key, 1u);
  auto* saved = std::get_if<DiskResult::Saved>(&results[0].v);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, dir.path() / "a.txt");
  EXPECT_EQ(read(saved->path), "one two");
  const std::string content = "one two";
  EXPECT_EQ(saved->checksum, bytes_hash(std::span(reinterpret_cast<const uint8_t*>(content.data()), 7)));
  auto* empty = std::get_if<DiskResult::Saved>(&results[1].v);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, dir.path() / "sub" / "deeper" / "a.txt");
  EXPECT_EQ(files_in(dir.path()), (std::vector<fs::path>{dir.path() / "a.txt", dir.path() / "sub"}));
}

TEST(DiskQueue, EndLeavesNoPartialFileAndSavesWhatWasComplete) {
  tav_test::TempDir dir;
  {
    DiskQueue q({});
    q.open(1, dir.path(), "done.bin");
    q.write(1, bytes("x"));
    q.finish(1, 1);
    q.open(2, dir.path(), "half.bin");
    q.write(2, bytes("y"));
  }  // ended with the second file unfinished
  EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{dir.path() / "done.bin"});
  // A new file also ends one that was left unfinished.
  {
    DiskQueue q({});
    q.open(1, dir.path(), "first.bin");
    q.write(1, bytes("1"));
    q.open(2, dir.path(), "second.bin");
    q.finish(2, 0);
    q.flush();
    EXPECT_EQ(q.take().size(), 1u);
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<fs::path>{dir.path() / "done.bin", dir.path() / "second.bin"}));
  }
}

// A failure comes back as one result that says, in the user's words, what failed and in which
// folder (and to the sender, what failed without the folder), and leaves nothing behind.
TEST(DiskQueue, FailuresComeBackAsResults) {
  tav_test::TempDir dir;
  const fs::path plain = dir.path() / "plain", full = dir.path() / "full";
  std::ofstream(plain) << "a file, not a folder";
  fs::create_directories(full);
  struct Case {
    const char* what;
    fs::path folder;
    size_t limit;  // bytes a file of the process may hold
    std::string reason, told;
  } cases[] = {
      {"a file where the folder should be", plain, 1 << 20,
       "не удалось создать файл: часть пути " + plain.string() + " — не папка",
       "на том компьютере не удалось создать файл: часть пути — не папка"},
      {"a disk that takes no more", full, 3,
       "не удалось записать в папку " + full.string() + ": файл слишком велик для этого диска",
       "на том компьютере не удалось записать файл: файл слишком велик для этого диска"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskQueue q({});
    {
      tav_test::FileSizeLimit limit(c.limit);
      q.open(1, c.folder, "a.txt");
      q.write(1, bytes("more than three"));
      q.finish(1, 15);
      q.flush();
    }
    auto r = q.take();
    ASSERT_EQ(r.size(), 1u) << "one result per file";
    auto* failed = std::get_if<DiskResult::Failed>(&r[0].v);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(failed->told, c.told);  // the sender learns no path of this computer
    EXPECT_TRUE(failed->while_received);
  }
  EXPECT_EQ(files_in(full), std::vector<fs::path>());
}

TEST(DiskQueue, ManyFilesOfOneNameGetNamesOfTheirOwn) {
  tav_test::TempDir dir;
  DiskQueue q({});
  const int n = 400;
  for (int k = 1; k <= n; ++k) {
    q.open(k, dir.path(), "same.txt");
    q.finish(k, 0);
  }
  q.flush();
  std::set<fs::path> paths;
  for (const auto& r : q.take()) paths.insert(std::get<DiskResult::Saved>(r.v).path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(n));
  EXPECT_EQ(files_in(dir.path()).size(), static_cast<size_t>(n));
  EXPECT_TRUE(paths.contains(dir.path() / "same.txt"));
  EXPECT_TRUE(paths.contains(dir.path() / "same (399).txt"));
}
