#pragma once
// The data channel establishment protocol (RFC 8832) and the PPIDs of RFC 8831.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav_rtc::channel::dcep {

constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

constexpr uint8_t kAck = 0x02;
constexpr uint8_t kOpen = 0x03;

struct OpenRequest {
  bool ordered = true;
  bool partial = false;  // partially reliable: one of the two limits below applies
  uint32_t max_retransmits = 0;
  uint32_t lifetime_ms = 0;
  std::string label, protocol;
};

// DATA_CHANNEL_OPEN for a reliable channel with normal priority.
std::vector<uint8_t> make_open(std::string_view label, std::string_view protocol, bool ordered);
// Reads DATA_CHANNEL_OPEN; empty when malformed or of an unknown channel type.
std::optional<OpenRequest> parse_open(std::span<const uint8_t> message);

}  // namespace tav_rtc::channel::dcep
