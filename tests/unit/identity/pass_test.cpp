/*
 * Tests for operator passes. A pass is a Base64 JSON body, a dot, and a signature by the project's
 * master key over that Base64 text. Certificate::verify checks it against a master public key and
 * a time. Operator::load looks through a PassSource's folders for an operator.cert and
 * operator.key pair. load_any falls back to an open key unless TAV_REQUIRE_PASS is exactly "1",
 * open makes a key once and keeps it private in the data folder, and load_unchecked reads a pair
 * without checking it. The helpers build a body from raw JSON member texts, so one case can break
 * one member.
 */
#include "tav_engine/identity/pass.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "fixture.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/sys_error.h"

namespace tav_identity_test {
namespace {

using namespace tav_engine;
using namespace tav_engine::identity;

// The pass body with each member given as its raw JSON text.
std::string body(std::string_view v, std::string_view name, std::string_view key, std::string_view exp,
                 std::string_view extra = "") {
  // Members always come in this order and the serial is always "s-1"; extra goes in just before
  // the closing brace, so it must start with a comma, as in ",\"v\":1", which repeats v for the
  // duplicate-member case.
  return std::string("{\"v\":") + std::string(v) + ",\"name\":" + std::string(name) +
         ",\"key\":" + std::string(key) + ",\"exp\":" + std::string(exp) + ",\"serial\":\"s-1\"" +
         std::string(extra) + "}";
}

// Nothing is escaped, so s must hold no quote or backslash; the Base64 keys passed here hold
// neither.
std::string json_text(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Signs the Base64 text of the body as the project does when it issues a pass.
std::string sign_pass(const SigningKey& master, std::string_view body_b64) {
  // The signature is over the Base64 text itself, not the decoded JSON. Taking the body already
  // encoded lets a case sign text that does not decode to JSON, as "body not Base64" does.
  return std::string(body_b64) + "." + sig_b64(master, as_bytes(body_b64));
}
std::string make_pass(const SigningKey& master, const std::string& json) {
  // make_pass encodes the JSON first, so a wrong body still carries a valid signature and reaches
  // the parsing checks.
  return sign_pass(master, common::b64_encode(as_bytes(json)));
}

// master issues every pass; op is the operator whose public key the pass carries and whose seed
// later goes into operator.key.
class Pass : public DataDirTest {
 protected:
  SigningKey master = new_key();
  SigningKey op = new_key();
  std::string op_pub = json_text(op.public_key().b64());
  // A version 1 pass for op's key, valid until 2000 unless told otherwise; with now at 1000 in
  // Verify, this default is accepted.
  std::string good(std::string_view exp = "2000", std::string_view name = "\"Иван\"") {
    return make_pass(master, body("1", name, op_pub, exp));
  }
};

TEST_F(Pass, Verify) {
  const uint64_t now = 1000;
  const std::string damaged = "пропуск повреждён", not_master = "пропуск подписан не главным ключом проекта";
  const std::string pass = good();
  std::string altered = pass;
  // Index 3 lies inside the Base64 body, and the swap between 'A' and 'B' always changes it. The
  // expected error is not_master rather than damaged, so the signature is checked before the body
  // is decoded.
  altered[3] = altered[3] == 'A' ? 'B' : 'A';
  // 32 Base64 bytes that verify refuses as a key; it shows the key's check runs after the
  // signature and JSON checks pass.
  const std::string off_curve = json_text(common::b64_encode(
      Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  // "expires a second after now" is accepted but "expires now" is not, so exp must be strictly
  // greater than now. "further dots" fails on the signature: everything after the first dot, ".x"
  // included, is taken as the signature. "no dot" is damaged before any signature check.
  const Case cases[] = {
      {"valid", pass, ""},
      {"white space around", " \t" + pass + "\r\n", ""},
      {"other members ignored", make_pass(master, body("1", "\"Иван\"", op_pub, "2000", ",\"x\":[1]")), ""},
      {"expires a second after now", good("1001"), ""},
      {"no dot", pass.substr(0, pass.find('.')), damaged},
      {"body altered", altered, not_master},
      {"wrong master", make_pass(new_key(), body("1", "\"Иван\"", op_pub, "2000")), not_master},
      {"bad signature", pass.substr(0, pass.find('.') + 1) + "AAAA", not_master},
      {"further dots", pass + ".x", not_master},
      {"body not Base64", sign_pass(master, "e30"), damaged},
      {"body not JSON", make_pass(master, "{\"v\":1"), damaged},
      {"body not an object", make_pass(master, "[1]"), damaged},
      {"duplicate member", make_pass(master, body("1", "\"Иван\"", op_pub, "2000", ",\"v\":1")), damaged},
      {"v as 1.0", make_pass(master, body("1.0", "\"Иван\"", op_pub, "2000")), damaged},
      {"v beyond 32 bits", make_pass(master, body("4294967297", "\"Иван\"", op_pub, "2000")), damaged},
      {"negative exp", make_pass(master, body("1", "\"Иван\"", op_pub, "-5")), damaged},
      {"name a number", make_pass(master, body("1", "7", op_pub, "2000")), damaged},
      {"serial missing", make_pass(master, "{\"v\":1,\"name\":\"a\",\"key\":" + op_pub + ",\"exp\":2000}"),
       damaged},
      {"version 2", make_pass(master, body("2", "\"Иван\"", op_pub, "2000")), "неизвестная версия пропуска"},
      {"expires now", good("1000"), "срок пропуска «Иван» истёк"},
      {"key off the curve", make_pass(master, body("1", "\"Иван\"", off_curve, "2000")), "неверный ключ"},
      {"key not Base64", make_pass(master, body("1", "\"Иван\"", "\"abc\"", "2000")), "ключ — не base64"},
  };
  // An empty error text stands for an accepted pass, so one column covers both outcomes.
  for (const auto& c : cases) {
    auto cert = Certificate::verify(c.text, master.public_key(), now);
    EXPECT_EQ(cert ? "" : cert.error(), c.error) << c.what;
  }
  // White space around the pass is trimmed before checking, and cert->text keeps only the trimmed
  // pass, without the space or line end.
  auto cert = Certificate::verify(" " + pass + "\n", master.public_key(), now);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->name, "Иван");
  EXPECT_EQ(cert->serial, "s-1");
  EXPECT_EQ(cert->text, pass);
  EXPECT_EQ(cert->key, op.public_key());
  EXPECT_EQ(cert->exp, 2000u);
}

// The first folder holding a complete pair decides. A pass without a key, or a pass that is not
// UTF-8, counts as missing, and the search moves on. A pair that fails (expired, wrong key, bad
// key file) ends the search with its error even when the second folder holds a good pair.
TEST_F(Pass, Load) {
  const fs::path first = tmp.path() / "first", second = tmp.path() / "second";
  const std::string op_key = common::b64_encode(op.seed());
  // Named differently from good(), so the loaded name shows which folder won.
  const std::string named_second = make_pass(master, body("1", "\"второй\"", op_pub, "9999999999"));
  using Files = std::map<std::string, std::string>;  // "first/operator.cert" -> content
  struct Case {
    const char* what;
    Files files;
    std::string result;  // the name loaded, or the error text
  };
  const Case cases[] = {
      {"no files", {}, "нет пропуска оператора"},
      {"pair in the first folder",
       {{"first/operator.cert", good("9999999999") + "\n"}, {"first/operator.key", op_key}},
       "Иван"},
      {"pair only in the second folder",
       {{"first/operator.cert", good("9999999999")},
        {"second/operator.cert", named_second},
        {"second/operator.key", op_key + "\n"}},
       "второй"},
      {"expired pair first decides",
       {{"first/operator.cert", good("1")},
        {"first/operator.key", op_key},
        {"second/operator.cert", named_second},
        {"second/operator.key", op_key}},
       "срок пропуска «Иван» истёк"},
      {"key of another operator",
       {{"first/operator.cert", good("9999999999")},
        {"first/operator.key", common::b64_encode(new_key().seed())}},
       "ключ оператора не подходит к пропуску"},
      {"key file not a key",
       {{"first/operator.cert", good("9999999999")}, {"first/operator.key", "?"}},
       "ключ — не base64"},
      {"pass file not UTF-8 counts as missing",
       {{"first/operator.cert", "\xff"},
        {"first/operator.key", op_key},
        {"second/operator.cert", named_second},
        {"second/operator.key", op_key}},
       "второй"},
  };
  // The master key goes in as Base64 text; the folders are searched in the order given.
  const PassSource source{master.public_key().b64(), {first, second}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(first);
    fs::remove_all(second);
    fs::create_directories(first);
    fs::create_directories(second);
    // Each name is relative to tmp, such as "second/operator.key".
    for (const auto& [name, content] : c.files) put(tmp.path() / name, content);
    auto got = Operator::load(source);
    EXPECT_EQ(got ? got->cert.name : got.error(), c.result);
    if (got) {
      EXPECT_EQ(got->key.public_key(), op.public_key());
      // The trailing "\n" written for the first folder's pass must not reach cert.text.
      EXPECT_NE(got->cert.text.back(), '\n');  // the line end is trimmed off
    }
    // Pass folders are only read.
    size_t count = 0;
    // After each load, the entry count must equal the files the case wrote, so load creates and
    // renames nothing.
    for (const auto& dir : {first, second})
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++count;
    EXPECT_EQ(count, c.files.size());
  }
  // An empty text, a short Base64 text, and 31 bytes (one short of a 32-byte key) all give the
  // same error, whatever the folders hold.
  for (const std::string& bad_master :
       {std::string(), std::string("AAAA"), common::b64_encode(Bytes(31, 1))}) {
    auto got = Operator::load(PassSource{bad_master, {first}});
    EXPECT_EQ(got ? "" : got.error(), "в программе нет главного ключа проекта");
  }
}

// The data folder comes first, then the folder holding the running executable, which is resolved
// through /proc/self/exe.
TEST_F(Pass, ProductSourceSearchesDataThenExecutableFolder) {
  const PassSource s = PassSource::product();
  ASSERT_EQ(s.folders.size(), 2u);
  EXPECT_EQ(s.folders[0], data);
  EXPECT_EQ(s.folders[1], fs::canonical("/proc/self/exe").parent_path());
}

// Only the exact text "1" requires a pass; "true", an empty value, " 1" and an unset variable all
// leave the open key as the fallback.
TEST_F(Pass, LoadAnyFallsBackUnlessPassRequired) {
  const fs::path folder = tmp.path() / "passes";
  const PassSource source{master.public_key().b64(), {folder}};
  struct Case {
    std::optional<std::string> require;
    bool open;
  };
  // With no pass in the folder, open cases must yield the open key and the other case the
  // missing-pass error.
  const Case cases[] = {{std::nullopt, true}, {"true", true}, {"", true}, {" 1", true}, {"1", false}};
  for (const auto& c : cases) {
    if (c.require)
      ::setenv("TAV_REQUIRE_PASS", c.require->c_str(), 1);
    else
      ::unsetenv("TAV_REQUIRE_PASS");
    EXPECT_EQ(pass_required(), !c.open);
    std::string why_open = "?";
    // why_open starts as "?" so the test sees that load_any writes it on both paths: the reason
    // for falling back, or "" when a pass was used.
    auto got = Operator::load_any(source, &why_open);
    if (c.open) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->cert.text, "");
      // The open key never expires: exp is the largest uint64_t.
      EXPECT_EQ(got->cert.exp, std::numeric_limits<uint64_t>::max());
      EXPECT_EQ(why_open, "нет пропуска оператора");  // what the open key stands in for
    } else {
      EXPECT_EQ(got ? "" : got.error(), "нет пропуска оператора");
    }
  }
  // A valid pass is taken whatever the rule.
  put(folder / "operator.cert", good("9999999999"));
  put(folder / "operator.key", common::b64_encode(op.seed()));
  std::string why_open = "?";
  // The pass pair now exists while TAV_REQUIRE_PASS is still "1" from the last case; the variable
  // is cleared only after this call.
  auto got = Operator::load_any(source, &why_open);
  ::unsetenv("TAV_REQUIRE_PASS");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cert.name, "Иван");
  EXPECT_EQ(why_open, "");
}

// The key is loaded whatever its mode, but any group or other permission bit (mode & 077) adds a
// warning. 0600 and 0400 give none; 0640 gives "640" in the message.
TEST_F(Pass, AKeyFileOthersMayReadIsUsedWithAWarning) {
  const fs::path folder = tmp.path() / "passes";
  const PassSource source{master.public_key().b64(), {folder}};
  put(folder / "operator.cert", good("9999999999"));
  put(folder / "operator.key", common::b64_encode(op.seed()));
  const fs::path key_file = folder / "operator.key";
  for (mode_t mode : {0644, 0640, 0604, 0600, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key_file.c_str(), mode), 0);
    auto got = Operator::load(source);
    ASSERT_TRUE(got) << got.error();
    if ((mode & 077) == 0) {
      EXPECT_EQ(got->warning, "");
    } else {
      char octal[16];
      // %03o prints the mode as three octal digits, so 0604 becomes "604", matching the text load
      // builds.
      std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
      EXPECT_EQ(got->warning, std::string("Ключ оператора доступен не только владельцу (права ") + octal +
                                  ") — выполните chmod 600 " + key_file.string());
    }
  }
}

TEST_F(Pass, OpenKeyMadeOnceStoredPrivately) {
  // With umask 0, a file or folder left to the umask would come out wider than expected. The 0600
  // and 0700 checks therefore show that open sets those modes itself.
  const mode_t old = ::umask(0);
  auto first = Operator::open();
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  const fs::path file = data / "operator-open.key";
  // A 32-byte seed takes 11 four-character Base64 groups, which is the 44 characters noted.
  EXPECT_EQ(slurp(file), common::b64_encode(first->key.seed()));  // 44 characters, no line end
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(first->cert.name, "");
  EXPECT_EQ(first->cert.serial, "");
  EXPECT_EQ(first->cert.text, "");
  EXPECT_EQ(first->cert.key, first->key.public_key());
  EXPECT_EQ(first->cert.exp, std::numeric_limits<uint64_t>::max());
  // A second open reads the stored seed back rather than making a new key.
  EXPECT_EQ(Operator::open()->key.public_key(), first->key.public_key());

  // A file that is not a key is replaced by a fresh key, and its old content is set aside rather
  // than lost.
  put(file, "garbage");
  auto replaced = Operator::open();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->key.public_key(), first->key.public_key());
  EXPECT_EQ(slurp(file), common::b64_encode(replaced->key.seed()));
  EXPECT_EQ(slurp(set_aside(data, "operator-open.key")), "garbage");  // kept for the user
}

// load_unchecked reads a single folder and needs only a dot and a JSON body. Expiry, version and
// signature go unchecked; a missing file gives the system's ENOENT text, and the key must decode
// to 32 bytes.
TEST_F(Pass, LoadUnchecked) {
  const fs::path folder = tmp.path() / "id";
  const std::string op_key = common::b64_encode(op.seed());
  // Expired, of another version and with a signature that is anything at all: not checked here.
  const std::string expired = common::b64_encode(as_bytes(body("2", "\"Иван\"", op_pub, "1"))) + ".anything";
  struct Case {
    const char* what;
    std::optional<std::string> cert, key;
    std::string result;  // the name, or the error text
  };
  const Case cases[] = {
      {"unchecked pass", expired + "\n", op_key, "Иван"},
      {"no pass file", std::nullopt, op_key, common::sys_text(ENOENT)},
      {"no key file", expired, std::nullopt, common::sys_text(ENOENT)},
      {"key not a key", expired, "AAAA", "ключ — не 32 байта"},
      {"no dot", expired.substr(0, expired.find('.')), op_key, "пропуск повреждён"},
      {"body not JSON", common::b64_encode(as_bytes(std::string_view("nope"))) + ".x", op_key,
       "пропуск повреждён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.cert) put(folder / "operator.cert", *c.cert);
    if (c.key) put(folder / "operator.key", *c.key);
    auto got = Operator::load_unchecked(folder);
    EXPECT_EQ(got ? got->cert.name : got.error(), c.result);
    if (got) {
      // The line end after the pass in the first case is trimmed, and exp 1 is read straight from
      // the body.
      EXPECT_EQ(got->cert.text, expired);
      EXPECT_EQ(got->cert.exp, 1u);
      EXPECT_EQ(got->key.public_key(), op.public_key());
    }
  }
}

}  // namespace
}  // namespace tav_identity_test
