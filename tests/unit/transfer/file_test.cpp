// Files before they are sent: which paths may be opened, the name shown for a path, the checksum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"
#include "tav_engine/common/siphash.h"
#include "tav_engine/transfer/file.h"

using namespace tav_engine;
using namespace tav_engine::transfer;
namespace fs = std::filesystem;

namespace {

void sparse(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

}  // namespace

TEST(OpenForSending, OnlyRegularFilesUpToTwoGigabytes) {
  tav_test::TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "plain") << "hello";
  sparse(d / "two_gib", MAX_FILE);
  sparse(d / "two_gib_plus", MAX_FILE + 1);
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  ASSERT_EQ(::symlink((d / "plain").c_str(), (d / "link").c_str()), 0);
  struct Case {
    const char* name;
    bool follow;
    std::optional<uint64_t> size;  // nullopt: refused with `error`
    const char* error;
  } cases[] = {
      {"plain", true, 5, ""},
      {"two_gib", true, MAX_FILE, ""},
      {"two_gib_plus", true, std::nullopt, "больше 2 ГБ"},
      {"folder", true, std::nullopt, "папки пока не передаются: сожмите в архив"},
      {"fifo", true, std::nullopt, "не открывается: это не обычный файл"},
      {"link", true, 5, ""},
      {"link", false, std::nullopt, "не открывается: "},
      {"missing", true, std::nullopt, "не открывается: нет такого файла или папки"},
      {"/dev/null", true, std::nullopt, "не открывается: это не обычный файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? "" : " (no links)"));
    const fs::path p = c.name[0] == '/' ? fs::path(c.name) : d / c.name;
    auto r = open_for_sending(p, c.follow);
    if (c.size) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size, *c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(FileNameOf, LastComponentOrFallback) {
  EXPECT_EQ(file_name_of("/home/u/отчёт.pdf"), "отчёт.pdf");
  EXPECT_EQ(file_name_of("/home/u/dir/"), "dir");
  EXPECT_EQ(file_name_of("/"), "файл");
  EXPECT_EQ(file_name_of("/tmp/bad\xff"), "bad\xef\xbf\xbd");
}

TEST(BytesHash, SipHashOneThreeWithLengthPrefix) {
  // Reference values of SipHash-1-3 with zero keys (as the CPython hash of bytes with seed 0).
  common::SipHash13 h;
  h.write(std::vector<uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(h.finish(), 13851880170939887858ull);
  std::vector<uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
  common::SipHash13 split;
  split.write(std::span(twenty).first(3));
  split.write(std::span(twenty).subspan(3));
  EXPECT_EQ(split.finish(), 7178233520606413056ull);
  // The checksum hashes the length first.
  common::SipHash13 prefixed;
  prefixed.write_u64_le(20);
  prefixed.write(twenty);
  EXPECT_EQ(bytes_hash(twenty), prefixed.finish());
}
