#include "tav_rtc/rtc.h"

namespace tav_rtc {

// Demultiplexing by the first byte (RFC 7983): 0-3 STUN, 20-63 DTLS, 128-191 RTP or RTCP, where
// RTCP packet types 192-223 sit in the second byte (RFC 5761).
std::optional<DatagramKind> classify(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  uint8_t b = bytes[0];
  if (b <= 3) return bytes.size() >= 20 ? std::optional(DatagramKind::Stun) : std::nullopt;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (bytes.size() < 2) return std::nullopt;
    uint8_t pt = bytes[1];
    if (pt >= 192 && pt <= 223) return DatagramKind::Rtcp;
    return bytes.size() >= 12 ? std::optional(DatagramKind::Rtp) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tav_rtc
