/*
 * Parses and builds RTP packets and extends wrapping RTP counters to 64 bits. parse checks the
 * version and reads the fixed header. It skips any CSRCs, turns the header extension block into
 * id/data pairs, strips padding, and returns the payload as a span into the caller's bytes, so the
 * payload is only valid while those bytes live. write emits a version 2 header with no CSRCs and
 * no padding, and uses only the one-byte extension form. The unwrappers remember the largest value
 * seen so far and place each new value at the nearest point to it.
 */
#include "tav_rtc/rtp/packet.h"

namespace tav_rtc::rtp {
namespace {

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Only the one-byte profile (0xBEDE) and the two-byte profiles (0x1000 to 0x100F) are read; any
// other profile is ignored. A malformed element stops reading without error, keeping the elements
// read before it. At most 16 elements are kept.
void parse_extensions(uint16_t profile, std::span<const uint8_t> body, std::vector<Extension>& out) {
  size_t i = 0;
  const bool one_byte = profile == 0xBEDE;
  const bool two_byte = (profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return;
  while (i < body.size()) {
    uint8_t b = body[i];
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id;
    size_t len;
    if (one_byte) {
      id = b >> 4;
      // The one-byte form stores the length minus one, so byte 0x32 gives id 3 with 3 bytes of
      // data.
      len = (b & 0x0F) + 1u;
      if (id == 15) return;  // reserved: stop reading
      ++i;
    } else {
      // The two-byte form needs both the id byte and the length byte, and a length of zero is
      // allowed.
      if (i + 1 >= body.size()) return;
      id = b;
      len = body[i + 1];
      i += 2;
    }
    if (i + len > body.size()) return;
    if (out.size() < 16) out.push_back({id, std::vector<uint8_t>(body.begin() + i, body.begin() + i + len)});
    i += len;
  }
}

}  // namespace

std::optional<Packet> parse(std::span<const uint8_t> bytes) {
  // Anything under 12 bytes, or with a version field other than 2, is rejected.
  if (bytes.size() < 12 || (bytes[0] >> 6) != 2) return std::nullopt;
  Packet p;
  const bool padding = bytes[0] & 0x20;
  const bool extension = bytes[0] & 0x10;
  const size_t csrcs = bytes[0] & 0x0F;
  p.header.marker = bytes[1] & 0x80;
  p.header.payload_type = bytes[1] & 0x7F;
  p.header.sequence = be16(&bytes[2]);
  p.header.timestamp = be32(&bytes[4]);
  p.header.ssrc = be32(&bytes[8]);
  // Each CSRC takes 4 bytes, so CC = 2 puts the next field at offset 20.
  size_t pos = 12 + 4 * csrcs;
  if (pos > bytes.size()) return std::nullopt;
  if (extension) {
    if (pos + 4 > bytes.size()) return std::nullopt;
    uint16_t profile = be16(&bytes[pos]);
    // The extension length counts 32-bit words after its own 4-byte header.
    size_t len = size_t(be16(&bytes[pos + 2])) * 4;
    pos += 4;
    if (pos + len > bytes.size()) return std::nullopt;
    parse_extensions(profile, bytes.subspan(pos, len), p.header.extensions);
    pos += len;
  }
  size_t end = bytes.size();
  if (padding) {
    uint8_t pad = bytes.back();
    // The last byte counts the padding including itself; zero, or more than remains after the
    // headers, rejects the whole packet.
    if (pad == 0 || pad > end - pos) return std::nullopt;
    end -= pad;
  }
  p.payload = bytes.subspan(pos, end - pos);
  return p;
}

std::vector<uint8_t> write(const Header& h, std::span<const uint8_t> payload, size_t tail_room) {
  size_t ext_len = 0;
  // Only elements that fit the one-byte form are counted: id 1 to 14 and 1 to 16 bytes of data.
  // The write loop below must apply the same filter so the sizes agree.
  for (auto& e : h.extensions)
    if (e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16) ext_len += 1 + e.data.size();
  // The block is rounded up to whole words: elements of 3 and 5 bytes give ext_len 10, so 3 words
  // and 2 zero bytes of padding.
  const size_t ext_words = (ext_len + 3) / 4;
  std::vector<uint8_t> out;
  // tail_room only enlarges the reserved capacity, so bytes appended later avoid a reallocation;
  // it adds no bytes itself.
  out.reserve(12 + (ext_words ? 4 + ext_words * 4 : 0) + payload.size() + tail_room);
  // Version 2 with padding and CC left at zero; the extension bit is set only when some element
  // passed the filter.
  out.push_back(uint8_t(0x80 | (ext_words ? 0x10 : 0)));
  out.push_back(uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  out.push_back(uint8_t(h.sequence >> 8));
  out.push_back(uint8_t(h.sequence));
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(h.timestamp >> s));
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(h.ssrc >> s));
  if (ext_words) {
    out.insert(out.end(), {0xBE, 0xDE, uint8_t(ext_words >> 8), uint8_t(ext_words)});
    size_t start = out.size();
    for (auto& e : h.extensions) {
      if (e.id < 1 || e.id > 14 || e.data.empty() || e.data.size() > 16) continue;
      out.push_back(uint8_t(e.id << 4 | (e.data.size() - 1)));
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // Zero-fills up to the word boundary; parse_extensions skips those zero bytes as padding.
    out.resize(start + ext_words * 4, 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::string> extension_text(const Header& header, uint8_t id) {
  for (auto& e : header.extensions)
    if (e.id == id) return std::string(e.data.begin(), e.data.end());
  return std::nullopt;
}

uint64_t Unwrapper16::unwrap(uint16_t value) {
  if (!last_) {
    // For example, a first value of 5 becomes 65541, so a later 65535 (diff -6) unwraps to 65535
    // instead of going negative.
    last_ = (uint64_t(1) << 16) + value;  // room to step back below the first value
    return *last_;
  }
  // The signed 16-bit difference picks the nearest candidate: last 131066 (low bits 65530) and
  // value 3 give diff 9, so the result is 131075.
  int64_t diff = int16_t(uint16_t(value - uint16_t(*last_)));
  int64_t v = int64_t(*last_) + diff;
  if (v < 0) v += 1 << 16;
  // last_ only moves forward, so a late packet is placed relative to the highest value seen, not
  // the previous one.
  if (uint64_t(v) > *last_) last_ = uint64_t(v);
  return uint64_t(v);
}

uint64_t Unwrapper32::unwrap(uint32_t value) {
  // Unlike the 16-bit unwrapper, the first value is not offset. A value just before it, such as
  // 0xFFFFFFF0 after 10, comes out as 10 - 26 + 2^32.
  if (!last_) {
    last_ = value;
    return value;
  }
  int64_t diff = int32_t(uint32_t(value - uint32_t(*last_)));
  int64_t v = int64_t(*last_) + diff;
  if (v < 0) v += int64_t(1) << 32;
  if (uint64_t(v) > *last_) last_ = uint64_t(v);
  return uint64_t(v);
}

}  // namespace tav_rtc::rtp
