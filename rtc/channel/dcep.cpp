/*
 * Builds and reads DATA_CHANNEL_OPEN messages: a 12-byte header holding the message type, channel
 * type, a 16-bit priority, a 32-bit reliability value and the big-endian lengths of label and
 * protocol, followed by those two strings. make_open always asks for a reliable channel with a
 * zero reliability value. parse_open accepts reliable, retransmit-limited and time-limited
 * channels, ordered or unordered.
 */
#include "dcep.h"

namespace tav_rtc::channel::dcep {

namespace {
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00, kRexmit = 0x01, kTimed = 0x02;
constexpr uint16_t kNormalPriority = 256;
constexpr size_t kHeader = 12;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

// Each length is written as two big-endian bytes, so label and protocol must stay within 65535
// bytes; Channels::open checks this before calling.
std::vector<uint8_t> make_open(std::string_view label, std::string_view protocol, bool ordered) {
  std::vector<uint8_t> m = {kOpen,
                            static_cast<uint8_t>(ordered ? kReliable : kReliable | kUnorderedBit),
                            kNormalPriority >> 8,
                            kNormalPriority & 0xff,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(label.size() >> 8),
                            static_cast<uint8_t>(label.size()),
                            static_cast<uint8_t>(protocol.size() >> 8),
                            static_cast<uint8_t>(protocol.size())};
  m.insert(m.end(), label.begin(), label.end());
  m.insert(m.end(), protocol.begin(), protocol.end());
  return m;
}

std::optional<OpenRequest> parse_open(std::span<const uint8_t> m) {
  if (m.size() < kHeader || m[0] != kOpen) return std::nullopt;
  size_t label_len = be16(&m[8]), protocol_len = be16(&m[10]);
  // The message must be exactly the header plus both strings. For example, label "chat" with an
  // empty protocol gives 16 bytes, and any extra trailing byte rejects the message.
  if (m.size() != kHeader + label_len + protocol_len) return std::nullopt;
  OpenRequest r;
  uint8_t type = m[1];
  uint32_t value = be32(&m[4]);
  r.ordered = (type & kUnorderedBit) == 0;
  // The unordered bit is masked off first, so type 0x81 reads as an unordered channel limited by
  // retransmissions, with the count taken from bytes 4 to 7.
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kRexmit:
      r.partial = true;
      r.max_retransmits = value;
      break;
    case kTimed:
      r.partial = true;
      r.lifetime_ms = value;
      break;
    default:
      return std::nullopt;
  }
  auto text = [&](size_t off, size_t len) { return std::string(m.begin() + off, m.begin() + off + len); };
  r.label = text(kHeader, label_len);
  r.protocol = text(kHeader + label_len, protocol_len);
  return r;
}

}  // namespace tav_rtc::channel::dcep
