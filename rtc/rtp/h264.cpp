/*
 * Converts H.264 access units between Annex B byte streams and RTP payloads. packetize splits the
 * stream into units and groups consecutive small units into STAP-A packets. It sends every other
 * unit whole if it fits, or in FU-A fragments if not. depacketize reverses this, writing each unit
 * after a 4-byte start code and marking the result as a keyframe when any unit has type 5.
 * starts_picture judges from one payload whether it opens a new picture; no state is kept between
 * calls.
 */
#include "tav_rtc/rtp/h264.h"

#include "tav_base/annexb.h"

namespace tav_rtc::rtp::h264 {
namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kIdr = 5;

uint8_t type_of(uint8_t header) {
  // The unit type is the low five bits of the header byte.
  return header & 0x1F;
}

// Small units that precede the pictures and may share one packet.
bool aggregatable(uint8_t type) {
  return type >= 6 && type <= 9;
}

void put_start_code(std::vector<uint8_t>& out) {
  out.insert(out.end(), {0, 0, 0, 1});
}

}  // namespace

std::vector<std::vector<uint8_t>> packetize(std::span<const uint8_t> access_unit, size_t max_payload) {
  // A floor of 64 keeps chunk (max_payload - 2) positive for any caller value.
  max_payload = std::max<size_t>(max_payload, 64);
  std::vector<std::span<const uint8_t>> nals;
  for (auto n : tav_base::split_annexb(access_unit))
    if (!n.empty()) nals.push_back(n);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < nals.size();) {
    // Gather a run of small units that fit one STAP-A together.
    size_t j = i, size = 1;
    while (j < nals.size() && aggregatable(type_of(nals[j][0])) && size + 2 + nals[j].size() <= max_payload) {
      size += 2 + nals[j].size();
      ++j;
    }
    // A run of one unit gains nothing from aggregation and is sent by the single-unit path below.
    if (j - i >= 2) {
      std::vector<uint8_t> p;
      p.reserve(size);
      uint8_t nri = 0;
      // The STAP-A header takes the highest NRI bits (0x60) among its units.
      for (size_t k = i; k < j; ++k) nri = std::max<uint8_t>(nri, nals[k][0] & 0x60);
      p.push_back(uint8_t(nri | kStapA));
      for (size_t k = i; k < j; ++k) {
        p.push_back(uint8_t(nals[k].size() >> 8));
        p.push_back(uint8_t(nals[k].size()));
        p.insert(p.end(), nals[k].begin(), nals[k].end());
      }
      out.push_back(std::move(p));
      i = j;
      continue;
    }
    auto nal = nals[i++];
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // The unit's own header byte is not copied. Its F and NRI bits go into the indicator, and its
    // type goes into the FU header with start (0x80) and end (0x40) flags. Example: a 3000-byte
    // unit with max_payload 1200 gives chunks of 1198, 1198 and 603 bytes.
    const uint8_t indicator = uint8_t((nal[0] & 0xE0) | kFuA);
    const size_t chunk = max_payload - 2;
    for (size_t pos = 1; pos < nal.size(); pos += chunk) {
      size_t n = std::min(chunk, nal.size() - pos);
      std::vector<uint8_t> p;
      p.reserve(n + 2);
      p.push_back(indicator);
      uint8_t fu = type_of(nal[0]);
      if (pos == 1) fu |= 0x80;
      if (pos + n == nal.size()) fu |= 0x40;
      p.push_back(fu);
      p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + n);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Expects the payloads of one access unit in order. It fails on an unfinished or restarted
// fragment, a truncated STAP-A, or a type outside 1 to 24 and 28, and on an empty result.
tav_base::Result<Unit> depacketize(std::span<const std::span<const uint8_t>> payloads) {
  using tav_base::fail;
  Unit u;
  size_t total = 0;
  // Four bytes per payload are reserved for a start code.
  for (auto p : payloads) total += p.size() + 4;
  u.annexb.reserve(total);
  bool in_fragment = false;
  auto note = [&](uint8_t header) {
    if (type_of(header) == kIdr) u.keyframe = true;
  };
  for (auto p : payloads) {
    if (p.empty()) continue;  // padding-only packet
    const uint8_t type = type_of(p[0]);
    // Once an FU-A has started, only FU-A packets may follow until its end flag.
    if (in_fragment && type != kFuA) return fail("H.264 fragment not finished");
    if (type >= 1 && type <= 23) {
      put_start_code(u.annexb);
      u.annexb.insert(u.annexb.end(), p.begin(), p.end());
      note(p[0]);
    } else if (type == kStapA) {
      for (size_t i = 1; i < p.size();) {
        if (i + 2 > p.size()) return fail("truncated STAP-A");
        size_t n = size_t(p[i]) << 8 | p[i + 1];
        i += 2;
        if (n == 0 || i + n > p.size()) return fail("truncated STAP-A");
        put_start_code(u.annexb);
        u.annexb.insert(u.annexb.end(), p.begin() + i, p.begin() + i + n);
        note(p[i]);
        i += n;
      }
    } else if (type == kFuA) {
      if (p.size() < 3) return fail("short FU-A");
      const bool start = p[1] & 0x80, end = p[1] & 0x40;
      // Equal values mean either a start while already inside a fragment, or a continuation with
      // no start.
      if (start == in_fragment) return fail(start ? "FU-A restarted" : "FU-A without a start");
      if (start) {
        put_start_code(u.annexb);
        // The original unit header is rebuilt from the indicator's F and NRI bits and the FU
        // header's type.
        uint8_t header = uint8_t((p[0] & 0xE0) | type_of(p[1]));
        u.annexb.push_back(header);
        note(header);
        in_fragment = true;
      }
      u.annexb.insert(u.annexb.end(), p.begin() + 2, p.end());
      if (end) in_fragment = false;
    } else {
      return fail("unsupported H.264 packet type");
    }
  }
  if (in_fragment) return fail("H.264 fragment not finished");
  if (u.annexb.empty()) return fail("no H.264 units");
  return u;
}

// A STAP-A always counts as a start, and an FU-A only when it is the first fragment. Types 1 and 5
// count only if the first bit of the slice data is set. Types 6 to 9 count; anything else does
// not.
bool starts_picture(std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  uint8_t type = type_of(payload[0]);
  std::span<const uint8_t> slice;
  if (type == kStapA) return true;
  if (type == kFuA) {
    if (payload.size() < 3 || !(payload[1] & 0x80)) return false;
    type = type_of(payload[1]);
    slice = payload.subspan(2);
  } else {
    slice = payload.subspan(1);
  }
  if (type == 1 || type == kIdr) return !slice.empty() && (slice[0] & 0x80);  // first_mb_in_slice = 0
  return type >= 6 && type <= 9;
}

}  // namespace tav_rtc::rtp::h264
