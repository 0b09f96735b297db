#pragma once
// The SCTP checksum (CRC32c, RFC 9260 appendix A), as it is stored in the common header's checksum field
// (read back in host order). Uses the SSE 4.2 instruction where the processor has it.
#include <cstddef>
#include <cstdint>

namespace tav_rtc::sctp {

uint32_t crc32c(const uint8_t* data, size_t length);
// The checksum of an SCTP packet (at least 12 bytes), computed as if its checksum field were zero.
uint32_t packet_checksum(const uint8_t* packet, size_t length);

}  // namespace tav_rtc::sctp
