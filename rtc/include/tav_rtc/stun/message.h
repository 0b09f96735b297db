#pragma once
// STUN message codec (RFC 5389) with the TURN methods and attributes (RFC 5766) and the ICE attributes
// (RFC 8445). Shared by the TURN client and the ICE connectivity checks.
//
// A message is its type, transaction ID and raw attributes in wire order. `encode` appends
// MESSAGE-INTEGRITY (when given a key) and FINGERPRINT; `decode` keeps every attribute, known or not,
// including MESSAGE-INTEGRITY and FINGERPRINT, and checks neither: `check_integrity` and
// `check_fingerprint` verify a received datagram.
//
// Keys: long-term credentials use `long_term_key(user, realm, password)`; short-term credentials (ICE)
// use the password's bytes as they are.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_rtc/addr.h"

namespace tav_rtc::stun {

using Bytes = std::vector<uint8_t>;
using Tid = std::array<uint8_t, 12>;

inline constexpr uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr size_t HEADER_SIZE = 20;
inline constexpr uint32_t FINGERPRINT_XOR = 0x5354554E;

// Message types (method and class bits as on the wire).
namespace type {
inline constexpr uint16_t BINDING_REQUEST = 0x0001;
inline constexpr uint16_t BINDING_INDICATION = 0x0011;
inline constexpr uint16_t BINDING_SUCCESS = 0x0101;
inline constexpr uint16_t BINDING_ERROR = 0x0111;
inline constexpr uint16_t ALLOCATE_REQUEST = 0x0003;
inline constexpr uint16_t ALLOCATE_SUCCESS = 0x0103;
inline constexpr uint16_t ALLOCATE_ERROR = 0x0113;
inline constexpr uint16_t REFRESH_REQUEST = 0x0004;
inline constexpr uint16_t REFRESH_SUCCESS = 0x0104;
inline constexpr uint16_t REFRESH_ERROR = 0x0114;
inline constexpr uint16_t CREATE_PERMISSION_REQUEST = 0x0008;
inline constexpr uint16_t CREATE_PERMISSION_SUCCESS = 0x0108;
inline constexpr uint16_t CREATE_PERMISSION_ERROR = 0x0118;
inline constexpr uint16_t SEND_INDICATION = 0x0016;
inline constexpr uint16_t DATA_INDICATION = 0x0017;
}  // namespace type

// Attribute types.
namespace attr {
inline constexpr uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr uint16_t USERNAME = 0x0006;
inline constexpr uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr uint16_t ERROR_CODE = 0x0009;
inline constexpr uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr uint16_t LIFETIME = 0x000D;
inline constexpr uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr uint16_t DATA = 0x0013;
inline constexpr uint16_t REALM = 0x0014;
inline constexpr uint16_t NONCE = 0x0015;
inline constexpr uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr uint16_t PRIORITY = 0x0024;
inline constexpr uint16_t USE_CANDIDATE = 0x0025;
inline constexpr uint16_t SOFTWARE = 0x8022;
inline constexpr uint16_t FINGERPRINT = 0x8028;
inline constexpr uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr uint16_t ICE_CONTROLLING = 0x802A;
}  // namespace attr

enum class Class : uint8_t { Request, Indication, Success, Error };

constexpr Class class_of(uint16_t typ) {
  return static_cast<Class>(((typ >> 7) & 0x2) | ((typ >> 4) & 0x1));
}
constexpr uint16_t method_of(uint16_t typ) {
  return static_cast<uint16_t>((typ & 0x000F) | ((typ & 0x00E0) >> 1) | ((typ & 0x3E00) >> 2));
}
constexpr uint16_t make_type(uint16_t method, Class c) {
  auto k = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((k & 0x1) << 4) | ((k & 0x2) << 7));
}
constexpr bool is_error(uint16_t typ) {
  return (typ & 0x0110) == 0x0110;
}

struct Attr {
  uint16_t type = 0;
  Bytes value;  // without padding
  bool operator==(const Attr&) const = default;
};

struct Message {
  uint16_t typ = 0;
  Tid tid{};
  std::vector<Attr> attrs;

  // A message with a fresh transaction ID from the operating system's secure random source.
  static Message create(uint16_t typ);
  // A message with a given transaction ID (a response echoes its request's).
  static Message with_tid(uint16_t typ, const Tid& tid);

  // Builders; each appends one attribute and returns *this.
  Message& add(uint16_t type, std::span<const uint8_t> value);
  Message& add_text(uint16_t type, std::string_view text);
  Message& add_u32(uint16_t type, uint32_t v);
  Message& add_u64(uint16_t type, uint64_t v);
  // XOR address of `a` (IPv4 or IPv6) against this message's transaction ID.
  Message& add_xor_addr(uint16_t type, const Addr& a);
  // ERROR-CODE: 0, 0, code / 100, code % 100, the reason phrase.
  Message& add_error(int code, std::string_view reason);

  // Readers; each looks at the first attribute of the type.
  const Attr* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }
  std::optional<std::string_view> text(uint16_t type) const;  // raw bytes, not validated as UTF-8
  std::optional<uint32_t> u32(uint16_t type) const;           // exactly 4 bytes
  std::optional<uint64_t> u64(uint16_t type) const;           // exactly 8 bytes
  std::optional<Addr> xor_addr(uint16_t type) const;          // see read_xor_addr
  std::optional<int> error_code() const;                      // see read_error_code

  // Wire bytes with FINGERPRINT; with a key also MESSAGE-INTEGRITY (HMAC-SHA1 over everything before
  // it, with the length field counting it). An empty result means the message is too large for the
  // format (an attribute value above 65535 bytes or a total length above 65535).
  Bytes encode() const;
  Bytes encode(std::span<const uint8_t> key) const;

  // The message in `bytes`, or nothing when they are not a well-formed STUN message: shorter than the
  // header, first byte not 0x00/0x01, wrong magic cookie, declared length beyond the bytes, or an
  // attribute whose value would pass the declared length. Bytes after the declared length are ignored.
  static std::optional<Message> decode(std::span<const uint8_t> bytes);

  bool operator==(const Message&) const = default;
};

// True when the bytes start like a STUN message (first byte 0x00/0x01, magic cookie, at least a header).
bool looks_like_stun(std::span<const uint8_t> bytes);

// Verifies the first MESSAGE-INTEGRITY of a received datagram with `key` (constant-time compare).
// False when there is none, it is malformed, or the message is not well-formed.
bool check_integrity(std::span<const uint8_t> datagram, std::span<const uint8_t> key);
// Verifies that the datagram's last attribute is a correct FINGERPRINT.
bool check_fingerprint(std::span<const uint8_t> datagram);

// MD5 of "user:realm:password" (the texts' bytes as given).
std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm,
                                      std::string_view password);

// XOR address value: 0, family (1 IPv4 / 2 IPv6), port ^ 0x2112, address ^ (cookie [+ transaction ID]).
// IPv4 gives 8 bytes, IPv6 20 bytes.
Bytes encode_xor_addr(const Addr& a, const Tid& tid);
// Reads an XOR address: family 1 needs at least 8 bytes, family 2 at least 20; anything else is none.
std::optional<Addr> read_xor_addr(std::span<const uint8_t> value, const Tid& tid);
// ERROR-CODE value of at least 4 bytes: third byte * 100 + fourth byte; otherwise none.
std::optional<int> read_error_code(std::span<const uint8_t> value);

// 12 bytes from the operating system's secure random source.
Tid random_tid();

}  // namespace tav_rtc::stun
