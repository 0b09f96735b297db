// Names of received files: the safe form of a peer's name, the free path, the download folder and
// the Internet mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/process.h"
#include "tav_engine/transfer/naming.h"

using namespace tav_engine::transfer;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Restores the named environment variables at the end of the scope.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) v ? setenv(n, v->c_str(), 1) : unsetenv(n);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(SafeName, Table) {
  const std::string jpeg_stem(245, 'x');
  const std::string long_ext = std::string(190, 'a') + "." + std::string(30, 'e');
  std::string two_byte;
  for (int i = 0; i < 120; ++i) two_byte += "ж";  // 240 bytes, no extension
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../Windows/system32/evil.dll", "evil.dll"},
      {"D:\\temp\\evil.dll", "evil.dll"},
      {"dir/", "файл"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>|*\"", "_____"},
      {"tab\tnew\nline\x7f\xc2\x85.txt", "tab_new_line__.txt"},
      {". . .", "файл"},
      {"  .hidden. ", "hidden"},
      {"..", "файл"},
      {"", "файл"},
      {"aux", "файл aux"},
      {"Aux.txt", "файл Aux.txt"},
      {"LPT1.log", "файл LPT1.log"},
      {"com0", "файл com0"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"résumé", "résumé"},
      {"re\xcc\x81sume\xcc\x81", "r\xc3\xa9sum\xc3\xa9"},  // decomposed → precomposed
      {"bad\xff\xfe.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {jpeg_stem + ".jpeg", std::string(195, 'x') + ".jpeg"},
      {long_ext, long_ext.substr(0, 200)},
      {two_byte, two_byte.substr(0, 200)},
      {"ж" + two_byte, ("ж" + two_byte).substr(0, 200)},
      // A NUL is a control character like the others: replaced, never the end of the name.
      {"a\0b.txt"s, "a_b.txt"},
      {"\0"s, "_"},
      {"dir/\0\0.txt"s, "__.txt"},
      {"aux\0"s, "aux_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = safe_name(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), 200u);
  }
  // A cut never splits a character: 201 bytes of "x" + two-byte letters end on a whole letter.
  const std::string odd = "x" + two_byte;
  EXPECT_EQ(safe_name(odd), odd.substr(0, 199));
}

// Every format character is replaced, wherever it stands: the direction overrides and isolates
// that make "evil" U+202E "txt.exe" read "evilexe.txt", the marks, the zero-width characters (the
// joiners too), the byte-order mark, and the rest of the class up to the tags beyond the first
// plane; so are the line and paragraph separators, which break a name where it is shown. Letters of
// right-to-left scripts are text and stay.
TEST(SafeName, FormatCharactersAreReplaced) {
  const char* format[] = {
      "\u202a", "\u202b", "\u202c",     "\u202d",     "\u202e",  // embeddings and overrides
      "\u2066", "\u2067", "\u2068",     "\u2069",                // isolates
      "\u200e", "\u200f", "\u061c",                              // direction marks
      "\u200b", "\u200c", "\u200d",     "\u2060",     "\ufeff",  // zero-width characters, byte-order mark
      "\u00ad", "\u180e", "\U000e0001", "\U000e0041",            // soft hyphen, Mongolian separator, tags
      "\u206e", "\ufff9",                                        // shaping and annotation marks
      "\u2028", "\u2029",                                        // line and paragraph separators
  };
  for (const char* f : format) {
    SCOPED_TRACE(f);
    EXPECT_EQ(safe_name(std::string("evil") + f + "txt.exe"), "evil_txt.exe");
    EXPECT_EQ(safe_name(std::string(f) + f + "a.txt" + f), "__a.txt_");  // no trimming hides them
  }
  EXPECT_EQ(safe_name("\u05e9\u05dc\u05d5\u05dd.txt"), "\u05e9\u05dc\u05d5\u05dd.txt");  // Hebrew letters
  EXPECT_EQ(safe_name("\u0627\u0644\u0639\u0631\u0628\u064a\u0629.pdf"),
            "\u0627\u0644\u0639\u0631\u0628\u064a\u0629.pdf");  // Arabic letters
}

TEST(FreePath, NumbersBeforeTheExtension) {
  tav_test::TempDir dir;
  auto touch = [&](const char* n) { std::ofstream(dir.path() / n) << "x"; };
  touch("a.txt");
  touch("a (1).txt");
  touch(".profile");
  touch("noext");
  // A dangling link is a name that is taken.
  ASSERT_EQ(::symlink("/nonexistent/target", (dir.path() / "link.txt").c_str()), 0);
  struct Case {
    const char* name;
    const char* expect;
  } cases[] = {
      {"b.txt", "b.txt"},     {"a.txt", "a (2).txt"},       {".profile", ".profile (1)"},
      {"noext", "noext (1)"}, {"link.txt", "link (1).txt"}, {"a.tar.gz", "a.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_path(dir.path(), c.name), dir.path() / c.expect) << c.name;
}

TEST(FreePath, ManyCopiesOfANameAndTheBound) {
  tav_test::TempDir dir;
  auto touch = [&](const std::string& n) { std::ofstream(dir.path() / n) << "x"; };
  touch("same.txt");
  for (int n = 1; n <= 300; ++n) touch("same (" + std::to_string(n) + ").txt");
  EXPECT_EQ(free_path(dir.path(), "same.txt"), dir.path() / "same (301).txt");
  // The first free number after the run from 1, also where later numbers are taken.
  touch("g");
  for (int n : {1, 2, 3, 4, 5, 7, 9}) touch("g (" + std::to_string(n) + ")");
  EXPECT_EQ(free_path(dir.path(), "g"), dir.path() / "g (6)");
  // Every number up to the bound taken: no name, and creating or saving under it fails.
  EXPECT_EQ(free_path(dir.path(), "same.txt", 300), std::nullopt);
  EXPECT_EQ(free_path(dir.path(), "same.txt", 301), dir.path() / "same (301).txt");
  EXPECT_EQ(free_path(dir.path(), "g", 5), std::nullopt);
}

// With the number a name was last given remembered, each further copy takes the next number at
// once; a remembered number taken meanwhile is searched past, and a name freed meanwhile is used.
TEST(FreePath, RememberedNumbers) {
  struct Case {
    const char* what;
    std::vector<int> taken;  // numbered copies present besides the name itself (-1: the name is free)
    uint64_t remembered;     // 0: nothing remembered
    const char* expect;
  } cases[] = {
      {"nothing remembered", {1, 2, 3}, 0, "same (4).txt"},
      {"the next number", {1, 2, 3}, 4, "same (4).txt"},
      {"taken meanwhile", {1, 2, 3, 4, 5, 6}, 4, "same (7).txt"},
      {"a gap below is left", {1}, 3, "same (3).txt"},
      {"the name itself freed", {-1, 1, 2}, 3, "same.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tav_test::TempDir dir;
    if (std::find(c.taken.begin(), c.taken.end(), -1) == c.taken.end())
      std::ofstream(dir.path() / "same.txt");
    for (int n : c.taken)
      if (n > 0) std::ofstream(dir.path() / ("same (" + std::to_string(n) + ").txt"));
    NameMemory memory;
    if (c.remembered) memory.placed(dir.path(), "same.txt", c.remembered - 1);
    auto made = create_free(dir.path(), "same.txt", &memory);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->first, dir.path() / c.expect);
  }
  // Thousands of copies of one name, each placed by a rename as received files are: all kept, in
  // order of arrival.
  tav_test::TempDir dir;
  NameMemory memory;
  const int n = 3000;
  for (int k = 0; k < n; ++k) {
    auto part = create_free(dir.path(), "same.txt.part", &memory);
    ASSERT_TRUE(part);
    part->second.close();
    auto placed = rename_free(part->first, dir.path(), "same.txt", &memory);
    ASSERT_TRUE(placed);
    ASSERT_EQ(*placed, dir.path() / (k == 0 ? "same.txt" : "same (" + std::to_string(k) + ").txt"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), n);
}

TEST(FreePath, CreationAndRenameNeverReplaceOrFollow) {
  tav_test::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // A link under the wanted name must not be written through.
  ASSERT_EQ(::symlink(victim.c_str(), (dir.path() / "x.part").c_str()), 0);
  auto made = create_free(dir.path(), "x.part");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->first, dir.path() / "x (1).part");
  ASSERT_TRUE(made->second.write_all(std::vector<uint8_t>{'n', 'e', 'w'}));
  made->second.close();

  // The final name is taken by a file and then by a link: neither is replaced.
  std::ofstream(dir.path() / "x") << "old";
  ASSERT_EQ(::symlink(victim.c_str(), (dir.path() / "x (1)").c_str()), 0);
  auto moved = rename_free(made->first, dir.path(), "x");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, dir.path() / "x (2)");
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir.path() / "x"), "old");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(read(*moved), "new");
  EXPECT_FALSE(fs::exists(made->first));
}

TEST(Inbox, EnvironmentAndDesktopFolders) {
  tav_test::TempDir home;
  EnvGuard env({"TAV_DOWNLOADS", "HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"});
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOWNLOAD_DIR");
  setenv("TAV_DOWNLOADS", "/some/where", 1);
  EXPECT_EQ(inbox(), fs::path("/some/where"));
  unsetenv("TAV_DOWNLOADS");
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(inbox(), home.path() / "Downloads" / "Tavro");
  setenv("XDG_DOWNLOAD_DIR", "/xdg/dl", 1);
  EXPECT_EQ(inbox(), fs::path("/xdg/dl/Tavro"));
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  EXPECT_EQ(inbox(), home.path() / "Загрузки" / "Tavro");
  unsetenv("HOME");
  setenv("USERPROFILE", "/profile", 1);
  unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(inbox(), fs::path("/profile/Downloads/Tavro"));
  unsetenv("USERPROFILE");
  EXPECT_EQ(inbox(), fs::path("./Downloads/Tavro"));
}

TEST(MarkForeign, AttributeHoldsTheMarkExactly) {
  tav_test::TempDir dir;
  const fs::path f = dir.path() / "f.bin";
  std::ofstream(f) << "data";
  mark_foreign(f);
  char buf[64];
  ssize_t n = ::getxattr(f.c_str(), "user.Zone.Identifier", buf, sizeof buf);
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "this file system keeps no user attributes";
  ASSERT_EQ(n, 26);
  EXPECT_EQ(std::string(buf, 26), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // A missing file is no error either.
  mark_foreign(dir.path() / "missing");
}
