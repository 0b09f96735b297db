#pragma once
// RTP fixed header with header extensions (RFC 3550, RFC 8285), read and written in place.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tav_rtc::rtp {

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> data;
};

struct Header {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<Extension> extensions;  // one-byte or two-byte form on read; one-byte form on write
};

struct Packet {
  Header header;
  std::span<const uint8_t> payload;  // borrowed from the parsed bytes, padding removed
};

// Reads an RTP packet (version 2). nullopt for anything malformed: short, bad lengths, bad padding.
std::optional<Packet> parse(std::span<const uint8_t> bytes);

// Writes header and payload; `tail_room` bytes of capacity are reserved for the SRTP tag.
std::vector<uint8_t> write(const Header& header, std::span<const uint8_t> payload, size_t tail_room = 16);

// The value of extension `id`, if present.
std::optional<std::string> extension_text(const Header& header, uint8_t id);

// Sequence number and time stamp extension across wrap-around, relative to the highest seen.
class Unwrapper16 {
 public:
  uint64_t unwrap(uint16_t value);

 private:
  std::optional<uint64_t> last_;
};

class Unwrapper32 {
 public:
  uint64_t unwrap(uint32_t value);

 private:
  std::optional<uint64_t> last_;
};

}  // namespace tav_rtc::rtp
