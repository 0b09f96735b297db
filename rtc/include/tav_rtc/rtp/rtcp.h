#pragma once
// RTCP packets (RFC 3550, RFC 4585, RFC 3611): sender and receiver reports, source description,
// generic NACK, picture loss indication, full intra request and the extended reports for the
// receiver's round-trip time (RRTR and DLRR). Read from and written as compound packets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tav_rtc::rtp::rtcp {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;  // of 256
  int32_t cumulative_lost = 0;
  uint32_t highest_sequence = 0;  // extended
  uint32_t jitter = 0;
  uint32_t last_sr = 0;              // middle 32 bits of the NTP time of the last SR received
  uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_time = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
  std::vector<ReportBlock> reports;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
};

struct Sdes {
  uint32_t ssrc = 0;
  std::string cname;
};

struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequences;  // the lost ones, in the order written
};

struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
};

struct Fir {
  uint32_t sender_ssrc = 0;
  std::vector<std::pair<uint32_t, uint8_t>> entries;  // media SSRC and command sequence number
};

struct Rrtr {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
};

struct Dlrr {
  uint32_t sender_ssrc = 0;
  uint32_t ssrc = 0;  // the receiver whose RRTR is answered
  uint32_t last_rr = 0;
  uint32_t delay = 0;  // 1/65536 s
};

using Item = std::variant<SenderReport, ReceiverReport, Sdes, Nack, Pli, Fir, Rrtr, Dlrr>;

// Reads a compound packet. Malformed packets end the walk; what was read before them is kept.
// Unknown packet types and unknown blocks are skipped.
std::vector<Item> parse(std::span<const uint8_t> compound);

// Appends one item to a compound packet under construction.
void write(std::vector<uint8_t>& out, const Item& item);

// NTP middle 32 bits, as used by LSR and LRR.
inline uint32_t ntp_middle(uint64_t ntp) {
  return uint32_t(ntp >> 16);
}

}  // namespace tav_rtc::rtp::rtcp
