// The embedded page files: byte-exact streams, the path rules, content types and the policy with
// its hashes and fresh nonces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include "shell/assets.h"
#include "shell/embedded.h"

namespace {

namespace fs = std::filesystem;
using tav::shell::find_asset;
using tav::shell::serve;

// Every page file the build must embed; each appears in the embedded table under the key "/" plus
// its name.
const char* const kFiles[] = {"index.html",    "app.js",      "session.html", "session.js",
                              "transfer.html", "transfer.js", "banner.html",  "banner.js",
                              "theme.js",      "style.css",   "logo.svg",     "donate-qr.svg"};

// Reads the raw bytes in binary mode, so they compare byte for byte with an unpacked asset.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page files in the source tree, which ctest names in TAV_SOURCE_DIR; nothing (and a failure
// that says so) when the test was started without it.
std::optional<fs::path> ui() {
  const char* source = std::getenv("TAV_SOURCE_DIR");
  if (!source || !*source) {
    ADD_FAILURE() << "TAV_SOURCE_DIR is not set: run this test through ctest, or set it to the "
                     "source folder (the one holding ui/)";
    return std::nullopt;
  }
  return fs::path(source) / "ui";
}

// Gives the policy's script-hash source: the base64 SHA-256 digest, quoted and prefixed with
// sha256-. The 32 digest bytes encode to 44 characters plus a terminating zero, which fits the
// zeroed 64-byte buffer.
std::string hash_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(Assets, EveryPageFileIsEmbeddedAndUnpacksToItsExactBytes) {
  std::set<std::string> keys;
  for (const auto& a : tav::shell::embedded::assets()) keys.insert(std::string(a.key));
  std::set<std::string> expected;
  for (const char* f : kFiles) expected.insert(std::string("/") + f);
  // The embedded keys must match the list exactly, with nothing missing and nothing extra.
  EXPECT_EQ(keys, expected);
  const auto dir = ui();
  ASSERT_TRUE(dir);
  for (const auto& a : tav::shell::embedded::assets()) {
    SCOPED_TRACE(a.key);
    const auto plain = tav::shell::unpack(a);
    ASSERT_TRUE(plain);
    // The key without its leading slash is the file's path under ui/.
    EXPECT_EQ(*plain, read(*dir / a.key.substr(1)));
  }
}

TEST(Assets, ADamagedStreamIsRefused) {
  const auto& a = tav::shell::embedded::assets().front();
  std::vector<unsigned char> bytes(a.packed.begin(), a.packed.end());
  // Halving the packed stream and claiming one byte more than the real plain size must each make
  // unpack fail.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(tav::shell::unpack({a.key, bytes, a.plain_size}));
  EXPECT_FALSE(tav::shell::unpack({a.key, a.packed, a.plain_size + 1}));
}

TEST(Assets, PathsNameTheirAssets) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/banner.html", "/banner.html"},
      {"/banner", "/banner.html"},
      {"/banner.html/", "/banner.html"},
      {"/%62anner.html", "/banner.html"},
      {"/style.css", "/style.css"},
      {"/no-such-thing", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/%", "/index.html"},
  };
  // Empty and root paths give the index. A name without extension gets .html, a trailing slash is
  // dropped and percent escapes are decoded. Unknown names, escapes naming no asset, a parent step
  // and a lone percent sign all fall back to the index, so a lookup never comes back empty.
  for (const auto& c : cases) {
    const auto* a = find_asset(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
}

TEST(Assets, ContentTypesFollowTheExtension) {
  const struct {
    const char* path;
    const char* type;
    bool policy;
  } cases[] = {
      {"/index.html", "text/html", true},  {"/app.js", "text/javascript", false},
      {"/style.css", "text/css", false},   {"/logo.svg", "image/svg+xml", false},
      {"/nothing.png", "text/html", true},
  };
  // Only HTML responses carry a policy; an unknown path is served as the index, as HTML with its
  // policy and with the index's exact body.
  for (const auto& c : cases) {
    const auto s = serve(c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->type, c.type) << c.path;
    EXPECT_EQ(s->csp.has_value(), c.policy) << c.path;
  }
  const auto dir = ui();
  ASSERT_TRUE(dir);
  EXPECT_EQ(serve("/nothing.png")->body, read(*dir / "index.html"));
}

TEST(Assets, ThePolicyNamesTheScriptHashesAndOnlyThisLoadsNonces) {
  const auto dir = ui();
  ASSERT_TRUE(dir);
  std::string hashes;
  // The hashes are joined in this order, each with a leading space, because the expected policy is
  // compared as one string.
  for (const char* s : {"app.js", "theme.js", "transfer.js", "banner.js", "session.js"})
    hashes += " " + hash_source(read(*dir / s));

  const auto main = serve("/index.html");
  ASSERT_TRUE(main && main->csp);
  EXPECT_EQ(*main->csp,
            "base-uri 'none'; connect-src ipc: tav://ipc; default-src 'self'; form-action 'none'; "
            "img-src 'self' data:; object-src 'none'; script-src 'self'" +
                hashes + "; style-src 'self' 'unsafe-inline'");

  // A page with a placeholder per kind and two of one: each gets its own value, named in the
  // policy, and the next load gets others.
  const std::string page =
      "<style nonce=\"__TAV_STYLE_NONCE__\"></style><style nonce=\"__TAV_STYLE_NONCE__\">"
      "</style><script nonce=\"__TAV_SCRIPT_NONCE__\"></script>";
  std::set<std::string> seen;
  // Two loads of the same page: within a load the two style placeholders get different numbers,
  // and the set across loads shows that none of the six values repeats.
  for (int load = 0; load < 2; ++load) {
    const auto s = tav::shell::with_nonces(page);
    ASSERT_TRUE(s.csp);
    std::smatch m;
    const std::regex shape(
        "<style nonce=\"([0-9]+)\"></style><style nonce=\"([0-9]+)\"></style><script "
        "nonce=\"([0-9]+)\"></script>");
    ASSERT_TRUE(std::regex_match(s.body, m, shape)) << s.body;
    const std::string style1 = m[1], style2 = m[2], script = m[3];
    // The script nonce ends script-src, and the style nonces follow 'unsafe-inline' in placeholder
    // order.
    EXPECT_TRUE(s.csp->ends_with(" 'nonce-" + script + "'; style-src 'self' 'unsafe-inline' 'nonce-" +
                                 style1 + "' 'nonce-" + style2 + "'"))
        << *s.csp;
    for (const auto& n : {style1, style2, script})
      EXPECT_TRUE(seen.insert(n).second) << "repeated nonce " << n;
  }
  // The small pages carry their placeholder once.
  for (const char* p : {"/banner.html", "/session.html", "/transfer.html"}) {
    const auto s = serve(p);
    // No placeholder prefix is left in the served body, and the policy names a style nonce.
    EXPECT_EQ(s->body.find("__TAV_"), std::string::npos) << p;
    EXPECT_NE(s->csp->find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos) << p;
  }
}

}  // namespace
