#include "tav_engine/identity/label.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using namespace tav_engine::identity;

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanLabel, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Анна · desk", "Анна · desk"},
      {times("x", 100), times("x", 80)},
      // characters, not bytes
      {times("я", 100), times("я", 80)},
      // interleaved control characters do not count towards the 80
      {times("a\x01", 100), times("a", 80)},
      {"a\tb\nc\rd\x7f"
       "e\xc2\x80"
       "f\xc2\x9f"
       "g",
       "abcdefg"},
      // a no-break space is a space: it stays, and nothing is trimmed
      {" \xc2\xa0x ", " \xc2\xa0x "},
      {std::string("a\0b", 3), "ab"},
      // a name that would read backwards, or hide a word, is shown as it was sent
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u2067Анна\u2069 \u200E\u200F\u061C\u200B\uFEFF\u2060x", "Анна x"},
      // every format character and the line and paragraph separators, not a list of them: a soft
      // hyphen, a deprecated shaping mark, a tag (drawn as a box over the letter beside it), an
      // annotation anchor, and separators that would break the name in two
      {"An\u00ADna\u206E \U000E0041d\uFFF9e\u2028s\u2029k\U000E007F", "Anna desk"},
      // what only looks like them is text: letters of right-to-left scripts, a combining accent
      {"\u05e9\u05dc\u05d5\u05dd e\u0301", "\u05e9\u05dc\u05d5\u05dd e\u0301"},
      // dropped marks do not count towards the 80
      {times("a\u2028", 100), times("a", 80)},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.in), c.out) << c.in;
}

std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

void set(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(DeviceLabel, Environment) {
  const std::string host = host_name();
  const std::string dot = " · ";
  struct Case {
    std::optional<std::string> user, username, computer;
    std::string label;
  };
  const Case cases[] = {
      {"anna", "ignored", "desk", "anna" + dot + "desk" + dot + "Linux"},
      {std::nullopt, "boris", "desk", "boris" + dot + "desk" + dot + "Linux"},
      {"", "ignored", "desk", "desk" + dot + "Linux"},  // an empty USER still wins over USERNAME
      {std::nullopt, std::nullopt, "desk", "desk" + dot + "Linux"},
      {"anna", std::nullopt, "", "anna" + dot + "Linux"},
      {"anna", std::nullopt, std::nullopt, "anna" + dot + (host.empty() ? "" : host + dot) + "Linux"},
      {"", "", "", "Linux"},
      {"a\nb", std::nullopt, "d\x1b[1m", "ab" + dot + "d[1m" + dot + "Linux"},
  };
  for (const auto& c : cases) {
    set("USER", c.user);
    set("USERNAME", c.username);
    set("COMPUTERNAME", c.computer);
    EXPECT_EQ(build_device_label(), c.label);
  }
  // Built once per process: later changes of the environment are not followed.
  set("USER", "first");
  set("COMPUTERNAME", "pc");
  const std::string once = device_label();
  EXPECT_EQ(once, "first" + dot + "pc" + dot + "Linux");
  set("USER", "second");
  EXPECT_EQ(device_label(), once);
}

}  // namespace
