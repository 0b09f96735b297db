#pragma once
// The shape of the chunks that set an association up (INIT and INIT-ACK), checked before a packet
// reaches usrsctp.
//
// usrsctp 0.9.5, given an INIT for an association that already stands, walks the INIT's parameters to
// the end of the packet in search of new addresses, stepping by each parameter's length rounded up to
// 4: a parameter whose length field is 0 keeps it at the same place forever, and the thread that runs
// the connection with it. The library cannot be mended here, so such chunks never reach it.
#include <cstdint>
#include <span>

namespace tav_rtc::sctp {

// False when the SCTP packet (common header first) holds an INIT or INIT-ACK chunk that runs past the
// packet, or whose parameters do not exactly fill the chunk after its fixed part (RFC 9260 3.2.1): each
// parameter at least its 4-byte header long and within the chunk, the next one starting after the
// padding to a multiple of 4 (which the last may leave out). True for every other packet: whatever else
// may be wrong with it is usrsctp's to find.
bool setup_chunks_well_formed(std::span<const uint8_t> packet);

}  // namespace tav_rtc::sctp
