/*
 * Checks the shared helpers one by one: strict Base64 and strict JSON reading and writing, a
 * half-open random range, UTF-8 validity, and a monotonic microsecond clock. It also covers
 * splitting Annex B streams at start codes, a three-message diagnostic limit, and a diagnostic
 * sink that keeps each message on one line.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tav_engine/common/base64.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/media.h"
#include "tav_engine/common/random.h"
#include "tav_engine/common/text.h"

using namespace tav_engine;
using namespace tav_engine::common;

TEST(Base64, RoundTripsEveryLength) {
  Bytes b;
  for (int n = 0; n < 70; ++n) {
    auto text = b64_encode(b);
    // The encoded length is always padded to whole groups of four: 4 bytes give (4+2)/3*4 = 8
    // characters, and 0 bytes give none.
    EXPECT_EQ(text.size(), (b.size() + 2) / 3 * 4);
    auto back = b64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, b);
    b.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* expect;
  } cases[] = {
      {"", true, ""},
      {"Zm9v", true, "foo"},
      {"Zm8=", true, "fo"},
      {"Zg==", true, "f"},
      {"Zg", false, nullptr},        // padding missing
      {"Zg=", false, nullptr},       // padding short
      {"Zh==", false, nullptr},      // non-canonical: unused bits set
      {"Zm9=", false, nullptr},      // non-canonical: unused bits set
      {"Zm 9v", false, nullptr},     // blank inside
      {"Zm9v\n", false, nullptr},    // line end is not trimmed by the strict form
      {"Z===", false, nullptr},      // too much padding
      {"Zg==Zg==", false, nullptr},  // padding in the middle
      {"Zm9-", false, nullptr},      // URL-safe alphabet
      {"Zm9_", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.expect) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.expect);
    }
  }
  // The trimmed form drops blank characters only around the text; a blank inside still fails.
  EXPECT_TRUE(b64_decode_trimmed(" \tZm9v\r\n"));
  EXPECT_FALSE(b64_decode_trimmed(" Zm 9v "));
}

TEST(Json, StrictReading) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1,"a":2})", false},        // duplicate member
      {R"({"a":{"b":1,"b":1}})", false},  // duplicate in a nested object
      {R"([{"b":1},{"b":1}])", true},     // same name in sibling objects
      {R"({"a":1} x)", false},            // trailing garbage
      {R"({"a":1}  )", true},             // trailing white space
      {"{\"a\":\"\xff\"}", false},        // invalid UTF-8
      {R"({"a":1,})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_parse(c.text).has_value(), c.ok) << c.text;
}

TEST(Json, NestingLimitCountsTheOuterLevel) {
  // nested(n) builds n open brackets then n close brackets, so nested(127) is 127 levels deep; the
  // outermost array counts as one level, which puts the limit at 127.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(json_parse(nested(127)));
  EXPECT_FALSE(json_parse(nested(128)));
  EXPECT_FALSE(json_parse(nested(100000)));  // no stack exhaustion
}

TEST(Json, TypedAccessDoesNotConvert) {
  // Members are read only as their JSON type. req fails on a missing or differently typed member.
  // opt yields an empty value for a missing or null member but still fails on a wrong type.
  // 4294967296 is 2^32, one more than uint32_t holds.
  auto j = *json_parse(R"({"s":"1","n":1,"neg":-1,"b":true,"f":1.5,"z":null,"big":4294967296})");
  EXPECT_EQ(*req<std::string>(j, "s"), "1");
  EXPECT_FALSE(req<std::string>(j, "n"));
  EXPECT_FALSE(req<bool>(j, "s"));
  EXPECT_EQ(*req<uint64_t>(j, "n"), 1u);
  EXPECT_FALSE(req<uint64_t>(j, "neg"));
  EXPECT_FALSE(req<uint64_t>(j, "f"));
  EXPECT_FALSE(req<uint32_t>(j, "big"));
  EXPECT_EQ(*req<int64_t>(j, "neg"), -1);
  EXPECT_EQ(*req<double>(j, "n"), 1.0);
  EXPECT_FALSE(req<std::string>(j, "missing"));
  EXPECT_FALSE(opt<std::string>(j, "missing")->has_value());
  EXPECT_FALSE(opt<std::string>(j, "z")->has_value());
  EXPECT_FALSE(opt<std::string>(j, "n"));
}

TEST(Json, CompactSortedAndSafeOnBadUtf8) {
  Json j = {{"t", "bye"}, {"sid", "s1"}, {"final", false}, {"Z", 1}, {"\xc3\xa9", 2}};
  // Keys come out in byte order, so uppercase Z precedes lowercase names and the two-byte é sorts
  // last; no blanks are written.
  EXPECT_EQ(json_dump(j), R"({"Z":1,"final":false,"sid":"s1","t":"bye","é":2})");
  Json bad = {{"x", std::string("a\xff")}};
  // An invalid byte is written as U+FFFD, encoded EF BF BD, instead of failing; valid non-ASCII
  // text is written as is, not escaped.
  EXPECT_EQ(json_dump(bad), "{\"x\":\"a\xef\xbf\xbd\"}");
  EXPECT_EQ(json_dump(Json{{"r", "привет"}}), "{\"r\":\"привет\"}");
}

TEST(Random, RangeStaysInsideAndCoversSmallRanges) {
  bool seen[3] = {};
  for (int i = 0; i < 300; ++i) {
    // The range is half-open: random_range(10, 13) gives 10, 11 or 12, and 300 draws are expected
    // to hit each of them.
    uint64_t v = random_range(10, 13);
    ASSERT_GE(v, 10u);
    ASSERT_LT(v, 13u);
    seen[v - 10] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  EXPECT_EQ(random_range(5, 6), 5u);
}

TEST(Utf8, Validity) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"привет", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xe2\x82", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.s), c.ok) << c.s;
}

TEST(Clock, IsMonotonicMicroseconds) {
  uint64_t a = now_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t b = now_us();
  // A 20 ms sleep must show at least 19,000 µs; the 5-second ceiling rules out a clock that counts
  // in a finer unit such as nanoseconds.
  EXPECT_GE(b - a, 19'000u);
  EXPECT_LT(b - a, 5'000'000u);
}

TEST(SplitAnnexb, Cases) {
  using B = std::vector<uint8_t>;
  struct Case {
    B in;
    std::vector<B> out;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {{0, 0, 1, 0, 0, 1, 0x65}, {{}, {0x65}}},
      {{0, 0}, {}},
      {{1, 2, 3, 4, 5}, {}},
      {{0, 0, 1}, {}},
      {{9, 9, 0, 0, 1, 0x41, 0x42, 0, 0}, {{0x41, 0x42, 0, 0}}},  // last unit keeps trailing zeros
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x42}, {{0x41}, {0x42}}},   // trailing zeros cut before a start code
  };
  for (const auto& c : cases) {
    // Units are split at 00 00 01 or 00 00 00 01. Bytes before the first start code are dropped,
    // an empty unit between two start codes is kept, and a start code with nothing after it yields
    // no unit.
    auto units = split_annexb(c.in);
    ASSERT_EQ(units.size(), c.out.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(B(units[i].begin(), units[i].end()), c.out[i]);
  }
}

TEST(DiagLimit, LetsThreeThrough) {
  DiagLimit lim;
  EXPECT_TRUE(lim.take());
  EXPECT_TRUE(lim.take());
  EXPECT_TRUE(lim.take());
  EXPECT_FALSE(lim.take());
  EXPECT_EQ(lim.count(), 4u);
}

// A diagnostic that quotes a server's or a peer's text stays one line in the log.
TEST(Diag, QuotedLineBreaksAndControlsStayOnOneLine) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view l) { lines.emplace_back(l); });
  diag("справочная: ошибка\n1765800000 поддельная строка\r\x1b[2J");
  // The sink captures lines by reference, so it is cleared before the vector goes out of scope.
  set_diag_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Each line break or control byte becomes one space: \n, \r and ESC each leave a single blank,
  // so \r followed by ESC turns into two.
  EXPECT_EQ(lines[0], "справочная: ошибка 1765800000 поддельная строка  [2J");
}
