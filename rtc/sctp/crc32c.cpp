/*
 * Computes the CRC32c checksum, using the SSE4.2 instruction on x86-64 processors that support it,
 * checked once at start-up, and a 256-entry table otherwise. packet_checksum() covers an SCTP
 * packet with its checksum field counted as zero. The result is laid out in memory as it sits on
 * the wire, so it can be compared directly with the four bytes copied from a packet.
 */
#include "crc32c.h"

#include <array>
#include <cstring>

namespace tav_rtc::sctp {

namespace {

// Each entry is the result of eight reflected shift-and-xor steps on its byte value.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

uint32_t update_table(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) crc = kTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t update_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
// Set once during static initialisation.
const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

uint32_t update(uint32_t crc, const uint8_t* data, size_t length) {
#if defined(__x86_64__)
  return kHaveSse42 ? update_sse42(crc, data, length) : update_table(crc, data, length);
#else
  return update_table(crc, data, length);
#endif
}

// Inverts the result and stores it least significant byte first, whatever the host byte order.
uint32_t finish(uint32_t crc) {
  crc = ~crc;
  // The checksum travels least significant byte first.
  uint8_t bytes[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                      static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  uint32_t stored;
  std::memcpy(&stored, bytes, 4);
  return stored;
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t length) {
  return finish(update(0xffffffffu, data, length));
}

uint32_t packet_checksum(const uint8_t* packet, size_t length) {
  static constexpr uint8_t kZero[4] = {};
  // The caller must give at least 12 bytes. The first 8 are hashed, then four zero bytes stand in
  // for the checksum field, then the rest of the packet.
  uint32_t crc = update(0xffffffffu, packet, 8);
  crc = update(crc, kZero, 4);
  return finish(update(crc, packet + 12, length - 12));
}

}  // namespace tav_rtc::sctp
