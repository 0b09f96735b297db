/*
 * Reads and writes compound RTCP. parse walks the packets by their header lengths, strips each
 * packet's padding, and hands the body to parse_one, which appends one Item per recognised report:
 * SR, RR, SDES CNAME, generic NACK, PLI, FIR, and the XR receiver reference time and DLRR blocks.
 * Unknown or short packets are skipped without error. write appends one packet per Item to an
 * existing buffer. It uses begin to place a header with a placeholder length and finish to pad to
 * a word and fill that length, so a compound packet is built by calling write repeatedly on one
 * vector.
 */
#include "tav_rtc/rtp/rtcp.h"

#include <algorithm>

namespace tav_rtc::rtp::rtcp {
namespace {

// Packet type values carried in the second header byte.
constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kRtpfb = 205, kPsfb = 206, kXr = 207;

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.insert(o.end(), {uint8_t(v >> 8), uint8_t(v)});
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  o.insert(o.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
void put64(std::vector<uint8_t>& o, uint64_t v) {
  put32(o, uint32_t(v >> 32));
  put32(o, uint32_t(v));
}

// Reads one 24-byte report block. The 24-bit cumulative loss is signed, so it is sign-extended:
// 0xFFFFFF becomes -1.
ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = be32(p);
  b.fraction_lost = p[4];
  uint32_t lost = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  b.cumulative_lost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
  b.highest_sequence = be32(p + 8);
  b.jitter = be32(p + 12);
  b.last_sr = be32(p + 16);
  b.delay_since_last_sr = be32(p + 20);
  return b;
}

void put_block(std::vector<uint8_t>& o, const ReportBlock& b) {
  put32(o, b.ssrc);
  // Clamped to the 24-bit signed range before masking, so -1 becomes 0xFFFFFF and larger counts
  // saturate instead of wrapping.
  int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  uint32_t l = uint32_t(lost) & 0xFFFFFF;
  o.insert(o.end(), {b.fraction_lost, uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
  put32(o, b.highest_sequence);
  put32(o, b.jitter);
  put32(o, b.last_sr);
  put32(o, b.delay_since_last_sr);
}

// Header with a placeholder length; returns the header's offset for finish().
size_t begin(std::vector<uint8_t>& o, uint8_t count, uint8_t type) {
  size_t at = o.size();
  // Version 2 with the padding bit clear; the count is cut to its 5 bits.
  o.insert(o.end(), {uint8_t(0x80 | (count & 0x1F)), type, 0, 0});
  return at;
}
void finish(std::vector<uint8_t>& o, size_t at) {
  while ((o.size() - at) % 4) o.push_back(0);
  // The length field is words minus one, counted from the header. An SDES with a 5-byte CNAME is
  // 4+4+2+5+1 = 16 bytes, so the field is 3.
  size_t words = (o.size() - at) / 4 - 1;
  o[at + 2] = uint8_t(words >> 8);
  o[at + 3] = uint8_t(words);
}

// b is the body without the 4-byte header or padding; count is the header's 5-bit field, meaning
// the report count or FMT depending on the type.
void parse_one(uint8_t count, uint8_t type, std::span<const uint8_t> b, std::vector<Item>& out) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  switch (type) {
    case kSr: {
      // The 24-byte sender info (SSRC, 64-bit NTP, RTP time, packet and octet counts) comes before
      // 24 bytes per block; a short body drops the whole packet.
      if (n < 24 + 24 * size_t(count)) return;
      SenderReport sr{be32(p), be64(p + 4), be32(p + 12), be32(p + 16), be32(p + 20), {}};
      for (size_t i = 0; i < count; ++i) sr.reports.push_back(read_block(p + 24 + 24 * i));
      out.push_back(std::move(sr));
      return;
    }
    case kRr: {
      if (n < 4 + 24 * size_t(count)) return;
      ReceiverReport rr{be32(p), {}};
      for (size_t i = 0; i < count; ++i) rr.reports.push_back(read_block(p + 4 + 24 * i));
      out.push_back(std::move(rr));
      return;
    }
    case kSdes: {
      size_t i = 0;
      // Each chunk is an SSRC followed by items up to a zero byte. Only CNAME (item 1) is kept. A
      // truncated item ends parsing, dropping its chunk but keeping the earlier ones.
      for (size_t c = 0; c < count && i + 4 <= n; ++c) {
        Sdes s{be32(p + i), {}};
        i += 4;
        while (i < n && p[i] != 0) {
          if (i + 2 > n) return;
          uint8_t item = p[i], len = p[i + 1];
          if (i + 2 + len > n) return;
          if (item == 1) s.cname.assign(reinterpret_cast<const char*>(p + i + 2), len);
          i += 2 + len;
        }
        // Offsets are relative to the word-aligned body. A terminator at 13 moves i to (13+4)&~3 =
        // 16.
        i = (i + 4) & ~size_t(3);  // the terminating zero and padding to the next word
        out.push_back(std::move(s));
      }
      return;
    }
    case kRtpfb: {
      // FMT 1 is the generic NACK; other feedback of this type is ignored.
      if (count != 1 || n < 8) return;  // generic NACK only
      Nack k{be32(p), be32(p + 4), {}};
      // Each word is a PID and a bitmask where bit k marks PID+k+1. For example, pid 100 with blp
      // 0x0005 yields 100, 101 and 103, and uint16 arithmetic wraps past 65535.
      for (size_t i = 8; i + 4 <= n; i += 4) {
        uint16_t pid = be16(p + i), blp = be16(p + i + 2);
        k.sequences.push_back(pid);
        for (int bit = 0; bit < 16; ++bit)
          if (blp & (1 << bit)) k.sequences.push_back(uint16_t(pid + bit + 1));
      }
      out.push_back(std::move(k));
      return;
    }
    case kPsfb: {
      if (n < 8) return;
      // FMT 1 is PLI. FMT 4 is FIR, whose media SSRC field is ignored in favour of 8-byte entries
      // each holding an SSRC and a sequence byte.
      if (count == 1) out.push_back(Pli{be32(p), be32(p + 4)});
      if (count == 4) {
        Fir f{be32(p), {}};
        for (size_t i = 8; i + 8 <= n; i += 8) f.entries.emplace_back(be32(p + i), p[i + 4]);
        out.push_back(std::move(f));
      }
      return;
    }
    case kXr: {
      if (n < 4) return;
      uint32_t sender = be32(p);
      // Each XR block has a type byte and a length in words after its 4-byte block header. Type 4
      // with 8 bytes is a receiver reference time; type 5 holds 12-byte DLRR sub-blocks. A block
      // that overruns the body stops the walk.
      for (size_t i = 4; i + 4 <= n;) {
        uint8_t bt = p[i];
        size_t len = size_t(be16(p + i + 2)) * 4;
        if (i + 4 + len > n) return;
        const uint8_t* q = p + i + 4;
        if (bt == 4 && len == 8) out.push_back(Rrtr{sender, be64(q)});
        if (bt == 5)
          for (size_t j = 0; j + 12 <= len; j += 12)
            out.push_back(Dlrr{sender, be32(q + j), be32(q + j + 4), be32(q + j + 8)});
        i += 4 + len;
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

std::vector<Item> parse(std::span<const uint8_t> c) {
  std::vector<Item> out;
  for (size_t i = 0; i + 4 <= c.size();) {
    // Parsing stops at the first header whose version is not 2, and everything read before it is
    // still returned.
    if ((c[i] >> 6) != 2) break;
    // The length field is words minus one, so 7 means a 32-byte packet.
    size_t len = (size_t(be16(&c[i + 2])) + 1) * 4;
    if (i + len > c.size()) break;
    size_t body = len - 4;
    if ((c[i] & 0x20) && len > 4) {  // padding at the end of this packet
      uint8_t pad = c[i + len - 1];
      if (pad == 0 || pad > body) break;
      body -= pad;
    }
    parse_one(c[i] & 0x1F, c[i + 1], c.subspan(i + 4, body), out);
    i += len;
  }
  return out;
}

void write(std::vector<uint8_t>& o, const Item& item) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          // The 5-bit count field limits a report to 31 blocks; any further blocks are dropped.
          size_t n = std::min<size_t>(v.reports.size(), 31);
          size_t at = begin(o, uint8_t(n), kSr);
          put32(o, v.ssrc);
          put64(o, v.ntp);
          put32(o, v.rtp_time);
          put32(o, v.packets);
          put32(o, v.octets);
          for (size_t i = 0; i < n; ++i) put_block(o, v.reports[i]);
          finish(o, at);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          size_t n = std::min<size_t>(v.reports.size(), 31);
          size_t at = begin(o, uint8_t(n), kRr);
          put32(o, v.ssrc);
          for (size_t i = 0; i < n; ++i) put_block(o, v.reports[i]);
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Sdes>) {
          // Writes a single chunk holding only the CNAME, cut to 255 bytes; the zero byte ends the
          // item list and finish pads the chunk to a word.
          size_t at = begin(o, 1, kSdes);
          put32(o, v.ssrc);
          size_t len = std::min<size_t>(v.cname.size(), 255);
          o.push_back(1);
          o.push_back(uint8_t(len));
          o.insert(o.end(), v.cname.begin(), v.cname.begin() + len);
          o.push_back(0);
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Nack>) {
          size_t at = begin(o, 1, kRtpfb);
          put32(o, v.sender_ssrc);
          put32(o, v.media_ssrc);
          // Group into (pid, bitmask) pairs: each pair covers pid and the 16 numbers after it.
          // Sequence numbers go in order from the one after the widest gap between neighbours on the
          // circle of 2^16, so that a run across the wrap (65534, 65535, 0, 1) stays together. (Ordering
          // by serial distance is no strict weak ordering once the numbers spread over the circle, and
          // std::sort then ran past the ends of the list.)
          std::vector<uint16_t> seqs = v.sequences;
          std::sort(seqs.begin(), seqs.end());
          seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
          if (seqs.size() > 1) {
            size_t first = 0;
            // Starts from the gap running from the last number round to the first. For {0, 1,
            // 65534, 65535} that gap is 1; the inner gaps are 1, 65533 and 1, so first = 2 and the
            // rotation gives 65534, 65535, 0, 1.
            uint16_t widest = uint16_t(seqs.front() - seqs.back());
            for (size_t i = 1; i < seqs.size(); ++i) {
              if (uint16_t(seqs[i] - seqs[i - 1]) > widest) {
                widest = uint16_t(seqs[i] - seqs[i - 1]);
                first = i;
              }
            }
            std::rotate(seqs.begin(), seqs.begin() + static_cast<long>(first), seqs.end());
          }
          for (size_t i = 0; i < seqs.size();) {
            uint16_t pid = seqs[i++];
            uint16_t blp = 0;
            // Continuing that example, pid 65534 takes 65535, 0 and 1 at offsets 1, 2 and 3, so
            // blp is 0x0007. A number more than 16 past the pid starts the next pair.
            while (i < seqs.size() && uint16_t(seqs[i] - pid) >= 1 && uint16_t(seqs[i] - pid) <= 16)
              blp |= uint16_t(1 << (uint16_t(seqs[i++] - pid) - 1));
            put16(o, pid);
            put16(o, blp);
          }
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Pli>) {
          size_t at = begin(o, 1, kPsfb);
          put32(o, v.sender_ssrc);
          put32(o, v.media_ssrc);
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Fir>) {
          size_t at = begin(o, 4, kPsfb);
          put32(o, v.sender_ssrc);
          // The FIR media SSRC field is written as zero, because the targets are carried in the
          // entries.
          put32(o, 0);
          for (auto& [ssrc, seq] : v.entries) {
            put32(o, ssrc);
            o.insert(o.end(), {seq, 0, 0, 0});
          }
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Rrtr>) {
          // The count field is zero because XR does not use it.
          size_t at = begin(o, 0, kXr);
          put32(o, v.ssrc);
          // Block type 4 with a length of 2 words for the 64-bit NTP time.
          o.insert(o.end(), {4, 0, 0, 2});
          put64(o, v.ntp);
          finish(o, at);
        } else if constexpr (std::is_same_v<T, Dlrr>) {
          size_t at = begin(o, 0, kXr);
          put32(o, v.sender_ssrc);
          // Block type 5 with a length of 3 words: one sub-block of SSRC, last RR and delay.
          o.insert(o.end(), {5, 0, 0, 3});
          put32(o, v.ssrc);
          put32(o, v.last_rr);
          put32(o, v.delay);
          finish(o, at);
        }
      },
      item);
}

}  // namespace tav_rtc::rtp::rtcp
