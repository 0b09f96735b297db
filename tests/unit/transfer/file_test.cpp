// Files before they are sent: which paths may be opened, the name shown for a path, the checksum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"
#include "tav_engine/common/siphash.h"
#include "tav_engine/transfer/file.h"
#include "tav_engine/transfer/naming.h"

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

// A file this side sends is shown and logged under the name the receiver gives it: marks that
// reorder or hide a name ("invoice" U+202E "gnp.exe" reads "invoiceexe.png") are "_" on both sides.
TEST(FileNameOf, TheReceiversSafeName) {
  struct Case {
    std::string path, shown;
  } cases[] = {
      {"/home/u/отчёт.pdf", "отчёт.pdf"},
      {"/home/u/dir/", "dir"},
      {"/", "файл"},
      {"/tmp/..", "файл"},
      {"/tmp/bad\xff", "bad\xef\xbf\xbd"},
      {"/tmp/invoice\u202egnp.exe", "invoice_gnp.exe"},
      {"/tmp/f\U000e0041a\u202ecod.exe.txt", "f_a_cod.exe.txt"},
      {"/tmp/a\u200db\u2066c\u2028d.txt", "a_b_c_d.txt"},
      {"/tmp/re\xcc\x81sume\xcc\x81 . ", "r\xc3\xa9sum\xc3\xa9"},
      {"/tmp/a:b?.txt", "a_b_.txt"},
      {"/tmp/aux.txt", "файл aux.txt"},
      {"/tmp/" + std::string(250, 'x') + ".txt", std::string(196, 'x') + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name_of(c.path), c.shown);
    EXPECT_EQ(safe_name(c.shown), c.shown);  // what the receiver makes of the name announced
  }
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
