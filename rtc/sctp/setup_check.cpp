#include "setup_check.h"

#include <cstddef>

namespace tav_rtc::sctp {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kInit = 1, kInitAck = 2;
// Chunk header, then initiate tag, a_rwnd, outbound and inbound streams and initial TSN.
constexpr size_t kSetupFixed = 20;

size_t read16(std::span<const uint8_t> p, size_t at) {
  return size_t{p[at]} << 8 | p[at + 1];
}
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The parameters in [at, end) of the packet.
bool parameters_fill(std::span<const uint8_t> p, size_t at, size_t end) {
  while (at < end) {
    if (end - at < 4) return false;
    const size_t length = read16(p, at + 2);
    if (length < 4 || length > end - at) return false;
    at += padded(length);
  }
  return true;
}

}  // namespace

bool setup_chunks_well_formed(std::span<const uint8_t> packet) {
  size_t at = kCommonHeader;
  while (packet.size() >= at + 4) {
    const uint8_t type = packet[at];
    const size_t length = read16(packet, at + 2);
    // A chunk shorter than its own header ends usrsctp's walk through the packet as well.
    if (length < 4) return true;
    if (type == kInit || type == kInitAck) {
      if (length > packet.size() - at) return false;
      // Shorter than the fixed part: usrsctp refuses it without looking at parameters.
      if (length >= kSetupFixed && !parameters_fill(packet, at + kSetupFixed, at + length)) return false;
    }
    at += padded(length);
  }
  return true;
}

}  // namespace tav_rtc::sctp
