/*
 * Checks the clipboard's file-URI handling with table cases. parse_uri_list turns a list of URIs
 * into local paths; parse_copied_files also requires a leading copy or cut line; and file_uri must
 * produce a single-line URI that parse_uri_list reads back to the same path.
 */
#include <gtest/gtest.h>

#include "tav_engine/clipboard/system.h"

using namespace tav_engine::clipboard;
using Paths = std::vector<std::filesystem::path>;

TEST(FileUris, UriLists) {
  struct Case {
    const char* name;
    std::string text;
    Paths paths;
  };
  // CRLF and LF both end a line, and the last line needs none. Escapes decode byte by byte (%25 to
  // '%', %20 to a space). A malformed escape or an escaped NUL skips its whole line while later
  // lines still count. Only an empty host or localhost is accepted.
  const Case cases[] = {
      {"two files, CRLF", "file:///home/a/x.txt\r\nfile:///tmp/y\r\n", {"/home/a/x.txt", "/tmp/y"}},
      {"escapes and no final line end", "file:///tmp/%D0%B0%20b%25", {"/tmp/а b%"}},
      {"comments, blank lines, localhost", "# copied\n\nfile://localhost/etc/hosts\n", {"/etc/hosts"}},
      {"other schemes and hosts skipped", "https://x.org/a\nfile://other/tmp/a\nfile:///ok\n", {"/ok"}},
      {"bad escapes and NUL skipped", "file:///a%2\nfile:///b%zz\nfile:///c%00d\nfile:///e\n", {"/e"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_uri_list(c.text), c.paths);
  }
}

TEST(FileUris, CopiedFiles) {
  // The first line must be copy or cut; paste, or no such line at all, yields no paths even when
  // valid URIs follow.
  EXPECT_EQ(parse_copied_files("copy\nfile:///a\nfile:///b"), (Paths{"/a", "/b"}));
  EXPECT_EQ(parse_copied_files("cut\nfile:///a\n"), (Paths{"/a"}));
  EXPECT_EQ(parse_copied_files("paste\nfile:///a\n"), Paths{});
  EXPECT_EQ(parse_copied_files("file:///a\n"), Paths{});
}

TEST(FileUris, MadeUrisReadBack) {
  for (const char* p : {"/tmp/plain.txt", "/tmp/with space/и кириллица/#1%?.png", "/a\nb"}) {
    SCOPED_TRACE(p);
    const std::string uri = file_uri(p);
    // Space, newline, '#' and '?' must all be escaped: a raw newline would split the list, and '#'
    // or '?' would end the path part of the URI.
    EXPECT_EQ(uri.find_first_of(" \n#?"), std::string::npos);
    EXPECT_EQ(parse_uri_list(uri + "\r\n"), Paths{p});
  }
}
