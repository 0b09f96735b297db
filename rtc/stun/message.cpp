/*
 * Builds STUN messages and reads them back, and checks the MESSAGE-INTEGRITY and FINGERPRINT of
 * raw datagrams. A Message holds a type, a transaction ID and a list of attributes in order.
 * encode lays out a 20-byte header, then each attribute padded to 4 bytes, then an optional
 * HMAC-SHA1 and always a CRC-32 fingerprint, patching the length field before each checksum.
 * decode checks the header and copies the attributes without checking either checksum. Those
 * checks run on the received bytes through check_integrity and check_fingerprint, because they
 * need the exact wire bytes.
 */
#include "tav_rtc/stun/message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tav_rtc::stun {
namespace {

// The cookie as it sits on the wire at offset 4; looks_like_stun compares against it, and the XOR
// address codec masks the first four address bytes with it.
constexpr uint8_t COOKIE_BYTES[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr size_t MAX_LENGTH = 0xFFFF;

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void set16(Bytes& out, size_t at, size_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{get16(p)} << 16) | get16(p + 2);
}

// Rounds up to a multiple of 4, so 5 gives 8, 8 gives 8 and 0 gives 0.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The declared end (20 + length) of a datagram with a valid header, or nothing.
std::optional<size_t> declared_end(std::span<const uint8_t> b) {
  if (!looks_like_stun(b)) return std::nullopt;
  // The length field excludes the header: a length of 12 in a 40-byte datagram gives an end of 32,
  // and bytes past it are ignored.
  size_t end = HEADER_SIZE + get16(b.data() + 2);
  if (end > b.size()) return std::nullopt;
  return end;
}

// Calls f(offset of the attribute header, type, value) for each attribute inside the declared length;
// false when an attribute's value passes the declared length or f returns false.
template <class F>
bool walk(std::span<const uint8_t> b, size_t end, F&& f) {
  size_t at = HEADER_SIZE;
  // A fragment of fewer than 4 bytes before end is skipped silently, and padding after the last
  // value is not checked against end.
  while (at + 4 <= end) {
    uint16_t t = get16(b.data() + at);
    size_t len = get16(b.data() + at + 2);
    if (at + 4 + len > end) return false;
    // A false from f stops the walk but still counts as success, so callers use it to stop at the
    // attribute they want.
    if (!f(at, t, b.subspan(at + 4, len))) return true;
    at += 4 + padded(len);
  }
  return true;
}

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  // A key of zero bytes is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t empty = 0;
  HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

uint32_t crc32_of(std::span<const uint8_t> data) {
  // crc32(0, Z_NULL, 0) yields zlib's starting value.
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

Bytes encode_impl(const Message& m, std::span<const uint8_t> key, bool with_key) {
  Bytes out;
  put16(out, m.typ);
  // The length is a placeholder here; set16 patches it before each checksum.
  put16(out, 0);
  put32(out, MAGIC_COOKIE);
  out.insert(out.end(), m.tid.begin(), m.tid.end());
  for (const Attr& a : m.attrs) {
    // An empty result means failure.
    if (a.value.size() > MAX_LENGTH) return {};
    put16(out, a.type);
    put16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    out.resize(out.size() + padded(a.value.size()) - a.value.size(), 0);
  }
  // The tail is 24 bytes (4-byte header plus 20-byte MAC) when keyed, plus 8 for the fingerprint.
  // For a 52-byte body with a key, 52 + 32 = 84 must fit in 16 bits.
  size_t tail = (with_key ? 24 : 0) + 8;
  if (out.size() - HEADER_SIZE + tail > MAX_LENGTH) return {};
  if (with_key) {
    // The HMAC covers a header whose length counts through MESSAGE-INTEGRITY but not the
    // fingerprint: 52 becomes 76.
    set16(out, 2, out.size() - HEADER_SIZE + 24);
    auto mac = hmac_sha1(key, out);
    put16(out, attr::MESSAGE_INTEGRITY);
    put16(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  // The length is rewritten to include the fingerprint (84 in the example) before the CRC, which
  // covers everything ahead of it.
  set16(out, 2, out.size() - HEADER_SIZE + 8);
  uint32_t crc = crc32_of(out) ^ FINGERPRINT_XOR;
  put16(out, attr::FINGERPRINT);
  put16(out, 4);
  put32(out, crc);
  return out;
}

}  // namespace

Tid random_tid() {
  Tid t{};
  size_t done = 0;
  while (done < t.size()) {
    // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = getrandom(t.data() + done, t.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // without secure randomness transaction IDs would be guessable
    }
    done += static_cast<size_t>(n);
  }
  return t;
}

Message Message::create(uint16_t typ) {
  return with_tid(typ, random_tid());
}

Message Message::with_tid(uint16_t typ, const Tid& tid) {
  Message m;
  m.typ = typ;
  m.tid = tid;
  return m;
}

Message& Message::add(uint16_t type, std::span<const uint8_t> value) {
  attrs.push_back({type, Bytes(value.begin(), value.end())});
  return *this;
}

Message& Message::add_text(uint16_t type, std::string_view text) {
  return add(type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Message& Message::add_u32(uint16_t type, uint32_t v) {
  Bytes b;
  put32(b, v);
  return add(type, b);
}

Message& Message::add_u64(uint16_t type, uint64_t v) {
  Bytes b;
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
  return add(type, b);
}

Message& Message::add_xor_addr(uint16_t type, const Addr& a) {
  // Encodes with this message's current tid. An attribute added before the tid changes keeps the
  // old mask.
  return add(type, encode_xor_addr(a, tid));
}

Message& Message::add_error(int code, std::string_view reason) {
  // Splits the code into class and number: 438 gives bytes 4 and 38. The reason is left unpadded,
  // because encode pads it.
  Bytes b = {0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  return add(attr::ERROR_CODE, b);
}

const Attr* Message::find(uint16_t type) const {
  // Returns the first attribute of the type, so later duplicates are never seen by the getters.
  for (const Attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<std::string_view> Message::text(uint16_t type) const {
  const Attr* a = find(type);
  if (!a) return std::nullopt;
  // The view points into the attribute's storage and stays valid only while attrs is unchanged.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> Message::u32(uint16_t type) const {
  const Attr* a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return get32(a->value.data());
}

std::optional<uint64_t> Message::u64(uint16_t type) const {
  const Attr* a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return (uint64_t{get32(a->value.data())} << 32) | get32(a->value.data() + 4);
}

std::optional<Addr> Message::xor_addr(uint16_t type) const {
  const Attr* a = find(type);
  if (!a) return std::nullopt;
  return read_xor_addr(a->value, tid);
}

std::optional<int> Message::error_code() const {
  const Attr* a = find(attr::ERROR_CODE);
  if (!a) return std::nullopt;
  return read_error_code(a->value);
}

Bytes Message::encode() const {
  return encode_impl(*this, {}, false);
}

Bytes Message::encode(std::span<const uint8_t> key) const {
  return encode_impl(*this, key, true);
}

std::optional<Message> Message::decode(std::span<const uint8_t> bytes) {
  auto end = declared_end(bytes);
  if (!end) return std::nullopt;
  Message m;
  m.typ = get16(bytes.data());
  // The tid is bytes 8 to 19, after the cookie at 4 to 7.
  std::memcpy(m.tid.data(), bytes.data() + 8, m.tid.size());
  bool ok = walk(bytes, *end, [&](size_t, uint16_t t, std::span<const uint8_t> v) {
    m.attrs.push_back({t, Bytes(v.begin(), v.end())});
    return true;
  });
  // Fails only when an attribute runs past the declared length. Checksums are left to
  // check_integrity and check_fingerprint.
  if (!ok) return std::nullopt;
  return m;
}

bool looks_like_stun(std::span<const uint8_t> b) {
  // A first byte of 0 or 1 keeps the top two type bits zero. The cookie is also required at offset
  // 4.
  return b.size() >= HEADER_SIZE && b[0] <= 0x01 && std::memcmp(b.data() + 4, COOKIE_BYTES, 4) == 0;
}

bool check_integrity(std::span<const uint8_t> datagram, std::span<const uint8_t> key) {
  auto end = declared_end(datagram);
  if (!end) return false;
  std::optional<size_t> at;
  bool ok = walk(datagram, *end, [&](size_t off, uint16_t t, std::span<const uint8_t> v) {
    if (t != attr::MESSAGE_INTEGRITY) return true;
    // Only the first MESSAGE-INTEGRITY counts; if its value is not 20 bytes, at stays empty and
    // the check fails.
    if (v.size() == 20) at = off;
    return false;
  });
  if (!ok || !at) return false;
  Bytes covered(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(*at));
  // Rebuilds the length encode hashed: with the attribute at 72, the length becomes 72 − 20 + 24 =
  // 76, leaving out the fingerprint that follows.
  set16(covered, 2, *at - HEADER_SIZE + 24);
  auto mac = hmac_sha1(key, covered);
  // A constant-time compare, so timing does not reveal how many MAC bytes matched.
  return CRYPTO_memcmp(mac.data(), datagram.data() + *at + 4, mac.size()) == 0;
}

bool check_fingerprint(std::span<const uint8_t> datagram) {
  auto end = declared_end(datagram);
  // The body needs at least the 8 bytes of a fingerprint.
  if (!end || *end < HEADER_SIZE + 8) return false;
  std::optional<size_t> last;
  bool ok = walk(datagram, *end, [&](size_t off, uint16_t, std::span<const uint8_t>) {
    last = off;
    return true;
  });
  size_t at = *end - 8;
  // The fingerprint must be the last attribute walked, sitting exactly at end − 8, with type
  // FINGERPRINT and length 4.
  if (!ok || last != at || get16(datagram.data() + at) != attr::FINGERPRINT ||
      get16(datagram.data() + at + 2) != 4)
    return false;
  // The CRC covers the bytes before the fingerprint, with the length field as received, which
  // already counts the fingerprint.
  return get32(datagram.data() + at + 4) == (crc32_of(datagram.first(at)) ^ FINGERPRINT_XOR);
}

std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm,
                                      std::string_view password) {
  std::string text;
  text.reserve(user.size() + realm.size() + password.size() + 2);
  // MD5 of "user:realm:password"; the reserve's 2 accounts for the two colons.
  text.append(user).append(":").append(realm).append(":").append(password);
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Bytes encode_xor_addr(const Addr& a, const Tid& tid) {
  Bytes b = {0, static_cast<uint8_t>(a.v6 ? 2 : 1)};
  // The port is XORed with the cookie's high 16 bits.
  put16(b, static_cast<uint16_t>(a.port ^ (MAGIC_COOKIE >> 16)));
  size_t n = a.v6 ? 16 : 4;
  // IPv4 masks 4 bytes with the cookie. IPv6 masks the first 4 with the cookie and the next 12
  // with the transaction ID.
  for (size_t i = 0; i < n; ++i) b.push_back(a.ip[i] ^ (i < 4 ? COOKIE_BYTES[i] : tid[i - 4]));
  return b;
}

std::optional<Addr> read_xor_addr(std::span<const uint8_t> v, const Tid& tid) {
  if (v.size() < 2) return std::nullopt;
  bool v6 = v[1] == 2;
  // Family 1 needs 8 bytes and family 2 needs 20; extra bytes are ignored, and any other family
  // gives nullopt.
  if (!(v[1] == 1 && v.size() >= 8) && !(v6 && v.size() >= 20)) return std::nullopt;
  Addr a;
  a.v6 = v6;
  a.port = static_cast<uint16_t>(get16(v.data() + 2) ^ (MAGIC_COOKIE >> 16));
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) a.ip[i] = v[4 + i] ^ (i < 4 ? COOKIE_BYTES[i] : tid[i - 4]);
  return a;
}

std::optional<int> read_error_code(std::span<const uint8_t> v) {
  if (v.size() < 4) return std::nullopt;
  // Class times 100 plus number: 4 and 38 give 438. Neither byte is range-checked.
  return v[2] * 100 + v[3];
}

}  // namespace tav_rtc::stun
