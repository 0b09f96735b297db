/*
 * Tests the STUN message codec against fixed sample messages and against messages it builds
 * itself. Sample byte tables are turned from hex text into bytes, then decoded and checked for
 * MESSAGE-INTEGRITY under a short-term password or a long-term key, and for FINGERPRINT; one
 * sample is re-encoded to match byte for byte. Other tests build messages with the chained add_*
 * calls and encode them with or without a key. They check layout, round trips, size limits,
 * refusal of malformed or truncated input, XOR address and error-code values, and the bits of a
 * message type.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>

#include "tav_rtc/stun/message.h"

using namespace tav_rtc;
using namespace tav_rtc::stun;

namespace {

// Reads pairs of hex digits into bytes and skips every other character, so spaced and unspaced
// groups can mix; a lone last digit is dropped, so "0a b" gives the single byte 0x0a.
Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    // Letters are lowercased first, so 'C' and 'c' both give 12.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // The held high digit and this one form a byte, e.g. "2c" gives 2*16+12 = 44; resetting hi
      // starts the next pair.
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Views the characters as bytes without copying; every call here passes a literal or a constant
// pointing at one, whose storage lasts the whole run.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The sample messages of RFC 5769.
const Bytes REQUEST =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
// The response samples carry the same transaction id bytes as the request, which the IPv6 XOR
// address decoding below depends on.
const Bytes RESPONSE_V4 =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
const Bytes RESPONSE_V6 =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
// This sample carries no FINGERPRINT, so the case table expects that check to fail, and the encode
// test compares only its leading bytes.
const Bytes LONG_TERM_REQUEST =
    hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
// Passed through bytes_of as the raw HMAC key of the three short-term samples.
const char* SHORT_TERM_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";
const char* MATRIX_USER = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

}  // namespace

// Each sample must decode, pass integrity with its own key and fail with any other.
TEST(StunVectors, SamplesVerifyAndDecode) {
  // The sample was signed with a key derived from user, realm and password, so integrity only
  // holds if long_term_key derives it the same way.
  auto matrix_key = long_term_key(MATRIX_USER, "example.org", "TheMatrIX");
  struct Case {
    const char* name;
    const Bytes& bytes;
    std::span<const uint8_t> key;
    bool fingerprint;
  } cases[] = {
      {"request", REQUEST, bytes_of(SHORT_TERM_PASSWORD), true},
      {"IPv4 response", RESPONSE_V4, bytes_of(SHORT_TERM_PASSWORD), true},
      {"IPv6 response", RESPONSE_V6, bytes_of(SHORT_TERM_PASSWORD), true},
      {"long-term request", LONG_TERM_REQUEST, matrix_key, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Message::decode(c.bytes));
    EXPECT_TRUE(check_integrity(c.bytes, c.key));
    EXPECT_FALSE(check_integrity(c.bytes, bytes_of("wrong")));
    EXPECT_EQ(check_fingerprint(c.bytes), c.fingerprint);
    // Any flipped bit of the covered part breaks both checks.
    Bytes bad = c.bytes;
    // Offset 5 past the header lies inside the first attribute's value in every sample, a part
    // both MESSAGE-INTEGRITY and FINGERPRINT cover.
    bad[HEADER_SIZE + 5] ^= 0x01;
    EXPECT_FALSE(check_integrity(bad, c.key));
    EXPECT_FALSE(check_fingerprint(bad));
  }

  auto req = Message::decode(REQUEST);
  EXPECT_EQ(req->typ, type::BINDING_REQUEST);
  EXPECT_EQ(class_of(req->typ), Class::Request);
  EXPECT_EQ(req->text(attr::SOFTWARE), "STUN test client");
  EXPECT_EQ(req->u32(attr::PRIORITY), 0x6e0001ffu);
  EXPECT_EQ(req->u64(attr::ICE_CONTROLLED), 0x932ff9b151263b36u);
  EXPECT_EQ(req->text(attr::USERNAME), "evtj:h6vY");
  EXPECT_EQ(req->attrs.back().type, attr::FINGERPRINT);
  // The tid is the 12 bytes after type, length and cookie.
  EXPECT_EQ(req->tid, (Tid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}));

  auto v4 = Message::decode(RESPONSE_V4);
  EXPECT_EQ(class_of(v4->typ), Class::Success);
  // Decoding undoes the XOR with the cookie, and for IPv6 also with the tid, so the IPv6 case only
  // passes if the tid was read correctly.
  EXPECT_EQ(v4->xor_addr(attr::XOR_MAPPED_ADDRESS), Addr::parse("192.0.2.1:32853"));
  auto v6 = Message::decode(RESPONSE_V6);
  EXPECT_EQ(v6->xor_addr(attr::XOR_MAPPED_ADDRESS),
            Addr::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
}

TEST(StunVectors, EncodeReproducesLongTermSample) {
  auto key = long_term_key(MATRIX_USER, "example.org", "TheMatrIX");
  Tid tid;
  // Offset 8 skips type (2), length (2) and cookie (4); the sample's own tid must be reused or the
  // HMAC would differ.
  std::copy_n(LONG_TERM_REQUEST.begin() + 8, 12, tid.begin());
  Message m = Message::with_tid(type::BINDING_REQUEST, tid);
  m.add_text(attr::USERNAME, MATRIX_USER)
      .add_text(attr::NONCE, "f//499k954d6OL34oL9FSTvy64sA")
      .add_text(attr::REALM, "example.org");
  Bytes out = m.encode(key);
  // Ours carries a FINGERPRINT after the sample's last byte, so only the length field differs.
  ASSERT_EQ(out.size(), LONG_TERM_REQUEST.size() + 8);
  Bytes head(out.begin(), out.begin() + static_cast<ptrdiff_t>(LONG_TERM_REQUEST.size()));
  // The sample's body is 24+32+16+24 = 96 bytes (0x60); ours adds the 8-byte FINGERPRINT, making
  // 104 (0x68), so resetting this byte is all that is needed.
  head[3] = 0x60;
  EXPECT_EQ(head, LONG_TERM_REQUEST);
  EXPECT_TRUE(check_fingerprint(out));
  EXPECT_TRUE(check_integrity(out, key));
}

TEST(StunEncode, LayoutOfIntegrityFingerprintAndPadding) {
  Message bare = Message::create(type::ALLOCATE_REQUEST);
  Bytes plain = bare.encode();
  // 20 header bytes plus the 8-byte FINGERPRINT that encode always adds; the length field counts
  // only the 8.
  ASSERT_EQ(plain.size(), 28u);
  EXPECT_EQ(plain[2] * 256 + plain[3], 8);
  EXPECT_TRUE(check_fingerprint(plain));

  std::array<uint8_t, 16> key{1, 2, 3};
  Bytes keyed = bare.encode(key);
  // 20 header + 24 MESSAGE-INTEGRITY + 8 FINGERPRINT; the length field says 32.
  ASSERT_EQ(keyed.size(), 52u);
  EXPECT_EQ(keyed[2] * 256 + keyed[3], 32);
  // The HMAC covers the header with its length saying 24.
  Bytes covered(keyed.begin(), keyed.begin() + 20);
  // The MAC is computed as if the message ended after MESSAGE-INTEGRITY (length 24, without the
  // FINGERPRINT); with no other attributes, its input is just the 20 header bytes.
  covered[3] = 24;
  uint8_t mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), key.size(), covered.data(), covered.size(), mac, &len);
  // The 20-byte MAC starts after the header and the integrity attribute's own 4-byte header.
  EXPECT_EQ(Bytes(keyed.begin() + 24, keyed.begin() + 44), Bytes(mac, mac + 20));
  EXPECT_TRUE(check_integrity(keyed, key));
  EXPECT_TRUE(check_fingerprint(keyed));

  Bytes five = Message::create(type::SEND_INDICATION).add(attr::DATA, bytes_of("abcde")).encode();
  // DATA takes 4 header bytes, 5 value bytes and 3 padding bytes, 12 in all, then 8 for
  // FINGERPRINT.
  ASSERT_EQ(five.size(), 20u + 12 + 8);
  // The length field says 5, not the padded 8, and the padding is zero.
  EXPECT_EQ(Bytes(five.begin() + 20, five.begin() + 32), hex("00 13 00 05 61 62 63 64 65 00 00 00"));

  // create draws a fresh tid on each call.
  EXPECT_NE(Message::create(1).tid, Message::create(1).tid);
}

TEST(StunEncode, RoundTripKeepsEveryAttribute) {
  Message m = Message::create(type::BINDING_REQUEST);
  m.add_text(attr::USERNAME, "a:b")
      .add_u32(attr::PRIORITY, 0x7e7f00ff)
      .add_u64(attr::ICE_CONTROLLING, 0x0102030405060708)
      .add(attr::USE_CANDIDATE, {})
      .add_xor_addr(attr::XOR_MAPPED_ADDRESS, *Addr::parse("[2001:db8::1]:9"))
      .add_xor_addr(attr::XOR_PEER_ADDRESS, *Addr::parse("10.0.0.7:65535"))
      .add(0x7777, bytes_of("unknown"))
      .add_error(438, "Stale Nonce");
  Bytes out = m.encode(bytes_of("pw"));
  auto back = Message::decode(out);
  ASSERT_TRUE(back);
  // The two extra attributes are the MESSAGE-INTEGRITY and FINGERPRINT that encode appended;
  // decode keeps them as ordinary attributes.
  ASSERT_EQ(back->attrs.size(), m.attrs.size() + 2);
  // Order is kept, and the unknown type 0x7777 and the empty USE_CANDIDATE come back unchanged.
  EXPECT_EQ(std::vector<Attr>(back->attrs.begin(), back->attrs.end() - 2), m.attrs);
  EXPECT_EQ(back->attrs[m.attrs.size()].type, attr::MESSAGE_INTEGRITY);
  EXPECT_EQ(back->attrs.back().type, attr::FINGERPRINT);
  EXPECT_EQ(back->tid, m.tid);
  EXPECT_EQ(back->u32(attr::PRIORITY), 0x7e7f00ffu);
  EXPECT_EQ(back->u64(attr::ICE_CONTROLLING), 0x0102030405060708u);
  EXPECT_TRUE(back->has(attr::USE_CANDIDATE));
  EXPECT_EQ(back->xor_addr(attr::XOR_MAPPED_ADDRESS), Addr::parse("[2001:db8::1]:9"));
  EXPECT_EQ(back->xor_addr(attr::XOR_PEER_ADDRESS), Addr::parse("10.0.0.7:65535"));
  EXPECT_EQ(back->error_code(), 438);
  EXPECT_TRUE(check_integrity(out, bytes_of("pw")));
}

TEST(StunEncode, TooLargeGivesNothing) {
  // 70000 bytes cannot fit the 16-bit length field; encode signals this with an empty result
  // rather than a truncated message.
  Bytes big(70000, 1);
  EXPECT_TRUE(Message::create(type::SEND_INDICATION).add(attr::DATA, big).encode().empty());
  // 65524 value bytes plus the 4-byte attribute header make 65528, which fits; adding the 8-byte
  // FINGERPRINT gives 65536, one past the limit.
  Bytes near(65535 - 4 - 8 + 1, 1);  // fits alone, not with the FINGERPRINT
  EXPECT_TRUE(Message::create(type::SEND_INDICATION).add(attr::DATA, near).encode().empty());
}

TEST(StunDecode, RefusesWhatIsNotWellFormed) {
  Bytes good = Message::create(type::REFRESH_REQUEST).add_u32(attr::LIFETIME, 600).encode();
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes beyond_declared = good;  // LIFETIME's length says 8: inside the datagram, past the declared end
  beyond_declared[2] = 0;
  beyond_declared[3] = 8;
  // Byte 23 is the low byte of LIFETIME's length; with the message length set to 8, only LIFETIME
  // is declared, and its value now reaches 4 bytes into the FINGERPRINT.
  beyond_declared[23] = 8;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  // The declared length 2 holds only half of a 4-byte attribute header; decode accepts it and
  // keeps no attributes.
  Bytes half_header = hex("00 01 00 02 21 12 a4 42 000000000000000000000000 00 06");
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"extra bytes after the declared length", trailing, true},
      {"a partial attribute header inside the length", half_header, true},
      {"too short", Bytes(good.begin(), good.begin() + 19), false},
      {"DTLS first byte", with(0, 0x16), false},
      {"RTP first byte", with(0, 0x80), false},
      {"wrong cookie", with(5, 0x13), false},
      {"declared length beyond the bytes", with(3, static_cast<uint8_t>(good[3] + 4)), false},
      {"value past the datagram", with(23, 200), false},
      {"value past the declared length", beyond_declared, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message::decode(c.bytes).has_value(), c.ok);
  }
  // Trailing bytes are ignored: LIFETIME and FINGERPRINT remain, and the fingerprint still checks
  // because it covers only the declared length.
  auto t = Message::decode(trailing);
  EXPECT_EQ(t->attrs.size(), 2u);
  EXPECT_TRUE(check_fingerprint(trailing));
  EXPECT_EQ(Message::decode(half_header)->attrs.size(), 0u);
}

TEST(StunDecode, EveryTruncationOrCorruptionIsHandled) {
  Bytes good = Message::create(type::ALLOCATE_SUCCESS)
                   .add_xor_addr(attr::XOR_RELAYED_ADDRESS, *Addr::parse("1.2.3.4:5"))
                   .add_text(attr::REALM, "r")
                   .encode(bytes_of("k"));
  // Every strict prefix, the empty one included, must be refused by all three functions.
  for (size_t n = 0; n < good.size(); ++n) {
    std::span<const uint8_t> part(good.data(), n);
    EXPECT_FALSE(Message::decode(part)) << n;
    EXPECT_FALSE(check_integrity(part, bytes_of("k")));
    EXPECT_FALSE(check_fingerprint(part));
  }
  // Each byte is set to 0 and then 0xff and the results are ignored, so this part passes as long
  // as no call crashes or throws.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : {uint8_t{0}, uint8_t{0xff}}) {
      Bytes b = good;
      b[i] = v;
      (void)Message::decode(b);
      (void)check_integrity(b, bytes_of("k"));
      (void)check_fingerprint(b);
    }
  }
}

TEST(StunValues, XorAddressesAndErrorCodes) {
  Tid tid{};
  // An IPv4 XOR address uses only the magic cookie, so the tid's value does not affect these
  // bytes.
  EXPECT_EQ(encode_xor_addr(*Addr::parse("192.0.2.1:3478"), tid), hex("00 01 2C 84 E1 12 A6 43"));
  struct Case {
    const char* name;
    Bytes value;
    std::optional<Addr> addr;
  } cases[] = {
      {"IPv4", hex("00 01 2C 84 E1 12 A6 43"), Addr::parse("192.0.2.1:3478")},
      {"IPv4 with extra bytes", hex("00 01 2C 84 E1 12 A6 43 00"), Addr::parse("192.0.2.1:3478")},
      {"IPv4 too short", hex("00 01 2C 84 E1 12 A6"), std::nullopt},
      {"IPv6 too short", hex("00 02 2C 84 E1 12 A6 43"), std::nullopt},
      {"unknown family", hex("00 03 2C 84 E1 12 A6 43"), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing bytes after an IPv4 value are accepted; short values, unknown families and empty
    // input give nullopt.
    EXPECT_EQ(read_xor_addr(c.value, tid), c.addr);
  }
  // The code is class times 100 plus number: bytes 04 01 give 401 and 04 26 give 438, any reason
  // text after them is ignored, and three bytes are too short.
  EXPECT_EQ(read_error_code(hex("00 00 04 01")), 401);
  EXPECT_EQ(read_error_code(hex("00 00 04 26 53 74")), 438);
  EXPECT_EQ(read_error_code(hex("00 00 04")), std::nullopt);
}

TEST(StunValues, TypeBits) {
  struct Case {
    uint16_t typ, method;
    Class cls;
  } cases[] = {
      {type::BINDING_REQUEST, 1, Class::Request},
      {type::BINDING_SUCCESS, 1, Class::Success},
      {type::BINDING_ERROR, 1, Class::Error},
      {type::ALLOCATE_ERROR, 3, Class::Error},
      {type::SEND_INDICATION, 6, Class::Indication},
      {type::DATA_INDICATION, 7, Class::Indication},
      {0x3EEF, 0xFFF, Class::Request},
  };
  // method_of and class_of must split each type, and make_type must rebuild it; 0x3EEF sets every
  // method bit and no class bit.
  for (auto& c : cases) {
    EXPECT_EQ(method_of(c.typ), c.method) << c.typ;
    EXPECT_EQ(class_of(c.typ), c.cls) << c.typ;
    EXPECT_EQ(make_type(c.method, c.cls), c.typ) << c.typ;
    EXPECT_EQ(is_error(c.typ), c.cls == Class::Error) << c.typ;
  }
}
