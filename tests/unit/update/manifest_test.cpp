// The signed manifest, the file-name rule, version comparison and the after-update argument.
#include "tav_engine/update/manifest.h"

#include <gtest/gtest.h>

#include "tav_engine/common/base64.h"
#include "tav_engine/update/update.h"

namespace {

namespace update = tav_engine::update;
namespace identity = tav_engine::identity;
using tav_engine::as_bytes;

// The key is created once per test process and kept in a function-local static, so every `sign()`
// call and every `verify()` against `site_key().public_key()` use the same pair; cases needing a
// foreign key call `identity::new_key()` themselves.
const identity::SigningKey& site_key() {
  static const identity::SigningKey key = identity::new_key();
  return key;
}

// Signs the bytes `update::signed_message` builds from the manifest, not the manifest text itself;
// the "signed without the label line" case signs raw `kGood` and is rejected, so both sides must
// go through `signed_message`.
std::string sign(std::string_view manifest, const identity::SigningKey& key = site_key()) {
  return identity::sig_b64(key, as_bytes(update::signed_message(manifest)));
}

// Besides non-ASCII notes and two platform entries, the manifest carries an unknown top-level
// `extra` field, and it is still accepted; unknown fields pass, while duplicated known ones do
// not.
const std::string kGood =
    R"({"version":"1.2.0","notes":"Исправления","files":{"linux-x86_64":{"name":"tav-1.2.0","size":1234,)"
    R"("sha256":"ab12"},"windows-x86_64":{"name":"tav-1.2.0.exe","size":5,"sha256":"cd"}},"extra":[1]})";

TEST(UpdateManifest, ReadsASignedManifest) {
  // A trailing newline after the Base64 signature, as a signature file would have, must not stop
  // verification.
  auto m = update::verify(kGood, sign(kGood) + "\n", site_key().public_key());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes, "Исправления");
  ASSERT_EQ(m->files.size(), 2u);
  const auto& e = m->files.at("linux-x86_64");
  EXPECT_EQ(e.name, "tav-1.2.0");
  EXPECT_EQ(e.size, 1234u);
  EXPECT_EQ(e.sha256, "ab12");
  // Pins the label's length at 14 bytes, since any change to it changes every signed message and
  // invalidates existing signatures.
  EXPECT_EQ(update::kSignedLabel.size(), 14u);
}

TEST(UpdateManifest, SignatureIsCheckedOnTheBytesAsReceived) {
  const std::string sig = sign(kGood);
  const std::string respaced = R"({"version": "1.2.0", "notes":"Исправления",)" + kGood.substr(36);
  // A line break inserted after the 40th character: surrounding white space is trimmed, but white
  // space inside the Base64 text makes it unreadable.
  const std::string broken_b64 = sig.substr(0, 40) + "\n" + sig.substr(40);
  struct Case {
    const char* what;
    std::string manifest, signature;
    const char* error;  // nullptr: accepted
  };
  // Readability failures (bad Base64, or Base64 decoding to 63 bytes rather than a signature's
  // length) give a different message than a readable signature that fails to match, including one
  // over differently spaced but equivalent JSON.
  const Case cases[] = {
      {"white space around the Base64 text", kGood, " \t" + sig + "\r\n\u00A0", nullptr},
      {"a line break inside the Base64 text", kGood, broken_b64, "подпись не читается"},
      {"not Base64", kGood, "не подпись", "подпись не читается"},
      {"Base64 of 63 bytes", kGood, tav_engine::common::b64_encode(std::vector<uint8_t>(63, 1)),
       "подпись не читается"},
      {"signed by another key", kGood, sign(kGood, identity::new_key()), "подпись обновления не сходится"},
      {"the same manifest with other spacing", respaced, sig, "подпись обновления не сходится"},
      {"signed without the label line", kGood, identity::sig_b64(site_key(), as_bytes(kGood)),
       "подпись обновления не сходится"},
  };
  for (const auto& c : cases) {
    auto m = update::verify(c.manifest, c.signature, site_key().public_key());
    if (!c.error)
      EXPECT_TRUE(m.has_value()) << c.what << ": " << m.error();
    else
      EXPECT_EQ(m ? std::string("accepted") : m.error(), c.error) << c.what;
  }
}

// The parser rejects duplicate keys at any depth. It rejects wrong JSON types, including `null`
// for `notes`, a negative or fractional `size` and an array for `files`. It rejects trailing text
// other than white space.
TEST(UpdateManifest, ReadsStrictly) {
  struct Case {
    const char* manifest;
    const char* error;  // prefix of the error text; nullptr: accepted
  };
  const Case cases[] = {
      {R"({"version":"2","files":{}})", nullptr},  // no notes: empty notes
      {R"({"version":"2","files":{}} )", nullptr},
      {R"({"files":{}})", "latest.json: нет поля version"},
      {R"({"version":"2"})", "latest.json: нет поля files"},
      {R"({"version":2,"files":{}})", "latest.json: поле version неверного типа"},
      {R"({"version":"2","notes":null,"files":{}})", "latest.json: поле notes неверного типа"},
      {R"({"version":"2","files":[]})", "latest.json: поле files неверного типа"},
      {R"({"version":"2","version":"3","files":{}})", "latest.json: повторяется поле version"},
      {R"({"version":"2","files":{"a":{"name":"x","size":1,"sha256":"s","size":2}}})",
       "latest.json: повторяется поле size"},
      {R"({"version":"2","files":{"a":{"name":"x","size":-1,"sha256":"s"}}})",
       "latest.json: files.a: поле size неверного типа"},
      {R"({"version":"2","files":{"a":{"name":"x","size":1.0,"sha256":"s"}}})",
       "latest.json: files.a: поле size неверного типа"},
      {R"({"version":"2","files":{"a":{"name":"x","sha256":"s"}}})", "latest.json: files.a: нет поля size"},
      {R"({"version":"2","files":{"a":"x"}})", "latest.json: files.a: ожидалась struct FileEntry"},
      {R"(["version"])", "latest.json: ожидалась struct Manifest"},
      {R"({"version":"2","files":{}} x)", "latest.json: "},
      {R"({"version":"2","files":{})", "latest.json: "},
      {R"({"version":"2","files":{"a":{"name":"","size":1,"sha256":"s"}}})",
       "недопустимое имя файла в latest.json"},
      {R"({"version":"2","files":{"z":{"name":"../tav","size":1,"sha256":"s"}}})",
       "недопустимое имя файла в latest.json"},
  };
  for (const auto& c : cases) {
    // Each manifest is signed correctly, so any rejection comes from reading the JSON or checking
    // names, not from the signature.
    auto m = update::verify(c.manifest, sign(c.manifest), site_key().public_key());
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << c.manifest << ": " << m.error();
      // No accepted case has a `notes` field, so this checks that a missing `notes` reads as
      // empty.
      EXPECT_EQ(m->notes, "");
    } else {
      ASSERT_FALSE(m.has_value()) << c.manifest;
      // Malformed JSON is only checked up to the `latest.json: ` prefix. The name errors carry no
      // such prefix, and the offending entry's key (`a` or `z`) does not matter.
      EXPECT_TRUE(m.error().starts_with(c.error)) << c.manifest << " gave " << m.error();
    }
  }
}

// Accepted names use ASCII letters, digits, `-`, `_` and `.` with no leading dot. Separators,
// drive colons, spaces, non-ASCII letters and control characters are all refused.
TEST(UpdateManifest, FileNamesStayInsideTheUpdateFolder) {
  for (const char* ok : {"tav", "tav-1.2.0_x86.64", "A9", "a.part"})
    EXPECT_TRUE(update::valid_file_name(ok)) << ok;
  for (const char* bad : {"", ".tav", "..", "a/b", "a\\b", "c:tav", "a b", "файл", "a\n"})
    EXPECT_FALSE(update::valid_file_name(bad)) << bad;
  // The explicit length keeps the embedded NUL; a plain literal would end at it and test only `a`.
  EXPECT_FALSE(update::valid_file_name(std::string_view("a\0b", 3)));
}

// Components compare as numbers, so `1.10` beats `1.9` and `1.02` equals `1.2`. An extra trailing
// `.0` counts as newer. A malformed version on either side (suffixes, prefixes other than one `+`,
// empty parts, spaces) gives false.
TEST(UpdateVersion, ComparesDottedNumbers) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  };
  // `18446744073709551615` is the largest 64-bit unsigned value and still parses; one more
  // overflows and makes the version malformed, so it is not newer.
  const Case cases[] = {
      {"1.2.1", "1.2", true},
      {"1.10", "1.9", true},
      {"1.2.0", "1.2", true},
      {"1.02", "1.2", false},
      {"1.2", "1.02", false},
      {"1.1.0", "1.1.0", false},
      {"1.0.9", "1.1.0", false},
      {"2.0-beta", "1.0", false},
      {"v2.0", "1.0", false},
      {"+2.0", "1.0", true},
      {"++2", "1", false},
      {"2..0", "1", false},
      {"", "1", false},
      {"2", "", false},
      {"2 ", "1", false},
      {"18446744073709551615", "1", true},
      {"18446744073709551616", "1", false},
      {"2", "1.x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::is_newer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
}

// Only the first `--after-update` counts, and the pid is the argument right after it. Accepted
// values are leading `+` and zeros, from 1 to 2147483647 (the largest `int`). Zero, negatives,
// larger values, trailing letters, empty text or a missing value give none.
TEST(AfterUpdate, ReadsThePreviousProcessId) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> pid;
  };
  const Case cases[] = {
      {{"tav"}, std::nullopt},
      {{"tav", "--after-update", "1234"}, 1234},
      {{"tav", "--after-update", "+1234"}, 1234},
      {{"tav", "--after-update", "0001234"}, 1234},
      {{"tav", "x", "--after-update", "77", "--after-update", "88"}, 77},
      {{"tav", "--after-update"}, std::nullopt},
      {{"tav", "1234", "--after-update"}, std::nullopt},
      {{"tav", "--after-update", "0"}, std::nullopt},
      {{"tav", "--after-update", "-5"}, std::nullopt},
      {{"tav", "--after-update", "2147483647"}, 2147483647},
      {{"tav", "--after-update", "2147483648"}, std::nullopt},
      {{"tav", "--after-update", "4294967295"}, std::nullopt},
      {{"tav", "--after-update", "4294967296"}, std::nullopt},
      {{"tav", "--after-update", "12a"}, std::nullopt},
      {{"tav", "--after-update", ""}, std::nullopt},
      {{"tav", "--after-update", "+"}, std::nullopt},
  };
  // The last argument is printed because it usually tells the cases apart.
  for (const auto& c : cases) EXPECT_EQ(update::previous_pid(c.args), c.pid) << c.args.back();
}

}  // namespace
