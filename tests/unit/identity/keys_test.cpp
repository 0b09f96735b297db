#include "tav_engine/identity/keys.h"

#include <sys/stat.h>

#include "fixture.h"
#include "tav_engine/common/base64.h"

namespace tav_identity_test {
namespace {

using namespace tav_engine;
using namespace tav_engine::identity;
using namespace std::string_literals;

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64_of_hex(std::string_view h) {
  return common::b64_encode(hex(h));
}

// RFC 8032, section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe24"
    "655141438e7a100b";

TEST(Keys, Rfc8032Vector1) {
  auto key = secret_from_b64(b64_of_hex(kRfcSecret));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().b64(), b64_of_hex(kRfcPublic));
  const Bytes empty;
  EXPECT_EQ(sig_b64(*key, empty), b64_of_hex(kRfcSig));
  auto pub = public_from_b64(b64_of_hex(kRfcPublic));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key->public_key());
  EXPECT_TRUE(verify_b64(*pub, empty, b64_of_hex(kRfcSig)));
}

TEST(Keys, KeyTexts) {
  const std::string valid = b64_of_hex(kRfcPublic);
  // 2^255-19 itself: y must be below the field prime.
  const std::string y_is_p = b64_of_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // y = 2 has no x on the curve.
  const std::string off_curve =
      b64_of_hex("0200000000000000000000000000000000000000000000000000000000000000");
  // y = 1 gives x = 0, which has no negative form.
  const std::string negative_zero =
      b64_of_hex("0100000000000000000000000000000000000000000000000000000000000080");
  // The neutral point has small order but is a valid point.
  const std::string neutral = b64_of_hex("0100000000000000000000000000000000000000000000000000000000000000");
  std::string last_bits_set = valid;
  last_bits_set[42] = 'b';  // "a=" carries two unused bits; "b" sets one of them
  struct Case {
    std::string text;
    std::string public_error;  // empty: accepted
    std::string secret_error;
  };
  const std::string not_b64 = "ключ — не base64", not_32 = "ключ — не 32 байта", bad = "неверный ключ";
  const Case cases[] = {
      {valid, "", ""},
      {" \t" + valid + "\r\n", "", ""},
      {valid.substr(0, 43), not_b64, not_b64},
      {valid.substr(0, 20) + " " + valid.substr(20, 23), not_b64, not_b64},
      {valid.substr(0, 43) + "!", not_b64, not_b64},
      {last_bits_set, not_b64, not_b64},
      {common::b64_encode(Bytes(31, 7)), not_32, not_32},
      {common::b64_encode(Bytes(33, 7)), not_32, not_32},
      {"", not_32, not_32},
      {y_is_p, bad, ""},
      {off_curve, bad, ""},
      {negative_zero, bad, ""},
      {neutral, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pub = public_from_b64(c.text);
    EXPECT_EQ(pub ? "" : pub.error(), c.public_error);
    auto sec = secret_from_b64(c.text);
    EXPECT_EQ(sec ? "" : sec.error(), c.secret_error);
  }
  EXPECT_EQ(public_from_b64(" " + valid + "\n")->b64(), valid);
}

TEST(Keys, Signatures) {
  const SigningKey key = new_key();
  const Bytes msg = {'h', 'i'};
  const std::string sig = sig_b64(key, msg);
  ASSERT_EQ(sig.size(), 88u);
  Bytes bent_sig = *common::b64_decode(sig);
  bent_sig[5] ^= 1;
  // A small-order key with the neutral point as R and S = 0 satisfies the verification equation;
  // only a strict verification would refuse it.
  PublicKey neutral =
      *public_from_b64(b64_of_hex("0100000000000000000000000000000000000000000000000000000000000000"));
  const std::string small_order_sig =
      common::b64_encode(hex("0100000000000000000000000000000000000000000000000000000000000000"
                             "0000000000000000000000000000000000000000000000000000000000000000"));
  struct Case {
    const char* what;
    PublicKey key;
    Bytes msg;
    std::string sig;
    bool valid;
  };
  const Case cases[] = {
      {"good", key.public_key(), msg, sig, true},
      {"white space around", key.public_key(), msg, "\n " + sig + " \r\n", true},
      {"other message", key.public_key(), Bytes{'h', 'o'}, sig, false},
      {"other key", new_key().public_key(), msg, sig, false},
      {"altered signature", key.public_key(), msg, common::b64_encode(bent_sig), false},
      {"empty", key.public_key(), msg, "", false},
      {"not Base64", key.public_key(), msg, sig.substr(0, 87) + "*", false},
      {"63 bytes", key.public_key(), msg, common::b64_encode(std::span(bent_sig).first(63)), false},
      {"small-order key", neutral, msg, small_order_sig, true},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_b64(c.key, c.msg, c.sig), c.valid) << c.what;
}

TEST(Keys, ChallengeTexts) {
  const Bytes reg = register_text("n-1ü", "123456789");
  const Bytes con = connect_text("n-1ü", "987654321");
  EXPECT_EQ(as_text(reg), "tav-register-v1\0n-1ü\0"s + "123456789");
  EXPECT_EQ(as_text(con), "tav-connect-v1\0n-1ü\0"s + "987654321");
}

TEST(Keys, Binding) {
  const Bytes op = {1, 2, 3}, host = {0xaa, 0xbb};
  auto b = binding("sid-1", op, host);
  ASSERT_TRUE(b);
  // SHA-256 of "tav-bind-v1" 0 "sid-1" 0 01 02 03 0 aa bb
  EXPECT_EQ(*b, [] {
    Digest d;
    auto h = hex("e792d8a81f4d0062a70ad59027d8c4b2befb61141890e8d34901563b526233a8");
    std::copy(h.begin(), h.end(), d.begin());
    return d;
  }());
  // The separators keep the fields apart, and the order of the fingerprints counts.
  EXPECT_NE(*binding("sid-1", Bytes{1, 2}, Bytes{3, 0xaa, 0xbb}), *b);
  EXPECT_NE(*binding("sid-1", host, op), *b);
  // A fingerprint that is not known yet never yields a binding.
  EXPECT_FALSE(binding("sid-1", Bytes{}, host));
  EXPECT_FALSE(binding("sid-1", op, Bytes{}));
}

using HostKey = DataDirTest;

TEST_F(HostKey, MadeOnceStoredPrivately) {
  const mode_t old = ::umask(0);  // the modes must not depend on the caller's umask
  auto first = host_key();
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  const auto text = slurp(data / "host.key");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, common::b64_encode(first->seed()));  // 44 characters, no line end
  EXPECT_EQ(mode_of(data / "host.key"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  auto second = host_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
}

TEST_F(HostKey, FileStates) {
  const std::string seed = b64_of_hex(kRfcSecret);
  struct Case {
    const char* what;
    std::string content;
    bool keeps_rfc_key;
  };
  const Case cases[] = {
      {"with a line end", seed + "\n", true},
      {"without its padding", seed.substr(0, 43), false},
      {"garbage", "not a key at all", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    put(data / "host.key", c.content);
    auto key = host_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key().b64() == b64_of_hex(kRfcPublic), c.keeps_rfc_key);
    // A kept file is left as it was; a damaged one keeps its bytes aside and the new key takes its place.
    EXPECT_EQ(*slurp(data / "host.key"), c.keeps_rfc_key ? c.content : common::b64_encode(key->seed()));
    EXPECT_EQ(slurp(set_aside(data, "host.key")), c.keeps_rfc_key ? std::nullopt : std::optional(c.content));
  }
}

// What the host key's file gave: a damaged file is reported with the place its bytes went to.
TEST_F(HostKey, ADamagedFileIsReportedWhereItWent) {
  put(data / "host.key", "x");
  auto first = load_key_file(data / "host.key");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->set_aside);
  EXPECT_EQ(*first->set_aside, set_aside(data, "host.key"));
  // Damaged again within the same second: the first copy stays, the second goes beside it.
  put(data / "host.key", "y");
  auto second = load_key_file(data / "host.key");
  ASSERT_TRUE(second && second->set_aside);
  EXPECT_NE(*second->set_aside, *first->set_aside);
  EXPECT_EQ(slurp(*first->set_aside), "x");
  EXPECT_EQ(slurp(*second->set_aside), "y");
  auto sound = load_key_file(data / "host.key");
  ASSERT_TRUE(sound);
  EXPECT_FALSE(sound->set_aside);
  EXPECT_EQ(sound->key.public_key(), second->key.public_key());
}

}  // namespace
}  // namespace tav_identity_test
