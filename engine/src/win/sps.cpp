/*
 * Reads the coded frame size out of an H.264 sequence parameter set NAL unit. unescape strips the
 * emulation-prevention bytes, Bits then reads the payload bit by bit from the most significant
 * end, and sps_coded_size walks every field that comes before the picture size, skipping the
 * high-profile extras and any scaling lists. The size is returned in pixels, counting whole
 * macroblocks: width is (value + 1) × 16, and height is doubled when the stream is not frame-only.
 * A truncated or malformed field makes the whole call return nullopt.
 */
#include "tav_engine/win/sps.h"

#include <vector>

namespace tav_engine::win {
namespace {

// Reads bits of an RBSP; every read past the end fails.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}
  // Fields come most significant bit first, so reading 3 bits "101" gives 5; a read that runs out
  // stops at the end and returns nullopt.
  std::optional<uint32_t> u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) return std::nullopt;
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb, unsigned; more than 31 leading zeros is no valid value.
  std::optional<uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto bit = u(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = u(zeros);
    if (!rest) return std::nullopt;
    // With zeros = 2 and rest = 1 this gives 4 - 1 + 1 = 4. The 64-bit shift keeps 1 << 31 from
    // overflowing, and the largest result, 2^32 - 2, still fits in 32 bits.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
  }
  // Signed fields are only skipped here, so their value is never mapped to a sign.
  bool se() { return ue().has_value(); }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// Drops the 0x03 that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. Resetting the count
// keeps a second 03 in 00 00 03 03.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t c : nal) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// Reads a scaling list only to get past its bits. Once next becomes 0, the remaining entries
// repeat last and read nothing.
bool skip_scaling_list(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto v = b.ue();  // delta_scale is se(v): its magnitude does not matter here
      if (!v) return false;
      // Maps the ue code to the signed delta: 1 gives +1, 2 gives -1, 3 gives +2.
      int64_t delta = (*v & 1) ? int64_t(*v / 2 + 1) : -int64_t(*v / 2);
      // Wraps into 0..255 even for a negative delta: last 8 with delta -9 gives 255.
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> sps_coded_size(std::span<const uint8_t> nal) {
  // The low five bits of the header byte are the NAL unit type, and 7 is a sequence parameter set;
  // the header byte itself is not part of the RBSP.
  if (nal.empty() || (nal[0] & 0x1F) != 7) return std::nullopt;
  Bits b(unescape(nal.subspan(1)));
  auto profile = b.u(8);
  if (!profile || !b.u(16) || !b.ue()) return std::nullopt;  // constraints, level, id
  // Only these profiles carry chroma format, bit depths and scaling matrices before
  // log2_max_frame_num.
  switch (*profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      auto chroma = b.ue();
      if (!chroma) return std::nullopt;
      // 4:4:4 chroma (3) adds separate_colour_plane_flag.
      if (*chroma == 3 && !b.u(1)) return std::nullopt;
      if (!b.ue() || !b.ue() || !b.u(1)) return std::nullopt;  // bit depths, lossless flag
      auto matrix = b.u(1);
      if (!matrix) return std::nullopt;
      if (*matrix) {
        // There are 12 lists for 4:4:4 and 8 otherwise; the first six are 4×4 lists with 16
        // entries, the rest 8×8 lists with 64.
        for (int i = 0; i < (*chroma == 3 ? 12 : 8); ++i) {
          auto present = b.u(1);
          if (!present) return std::nullopt;
          if (*present && !skip_scaling_list(b, i < 6 ? 16 : 64)) return std::nullopt;
        }
      }
      break;
    }
    default:
      break;
  }
  if (!b.ue()) return std::nullopt;  // log2_max_frame_num_minus4
  auto poc_type = b.ue();
  if (!poc_type) return std::nullopt;
  // POC type 0 has one more ue field, type 1 has a flag, two offsets and a cycle of offsets, and
  // type 2 adds nothing.
  if (*poc_type == 0) {
    if (!b.ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!b.u(1) || !b.se() || !b.se()) return std::nullopt;
    auto cycle = b.ue();
    // Cycles longer than 255 are refused.
    if (!cycle || *cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < *cycle; ++i)
      if (!b.se()) return std::nullopt;
  }
  if (!b.ue() || !b.u(1)) return std::nullopt;  // reference frames, gaps allowed
  auto w = b.ue(), h = b.ue(), frame_only = b.u(1);
  if (!w || !h || !frame_only) return std::nullopt;
  // Width ue 119 gives 1920, and height ue 67 gives 1088 when frame-only; when not frame-only the
  // height counts field-pair map units, so it doubles.
  return std::pair<uint64_t, uint64_t>{(uint64_t{*w} + 1) * 16,
                                       (uint64_t{*h} + 1) * 16 * (*frame_only ? 1 : 2)};
}

}  // namespace tav_engine::win
