#pragma once
// Real H.264 access units for the media tests and benchmarks: the program's own encoder on
// synthetic desktop pictures, with keyframes where asked.
#include <stdexcept>
#include <vector>

#include "tav_engine/win/convert.h"
#include "tav_engine/win/h264.h"
#include "unit/win/pictures.h"

namespace tav_test {

struct H264Unit {
  std::vector<uint8_t> data;
  bool keyframe = false;
};

inline std::vector<H264Unit> encode_units(uint32_t w, uint32_t h, int count, int keyframe_every,
                                          uint32_t bitrate, bool busy = false) {
  auto enc = tav_engine::win::Encoder::create(w, h, 30, bitrate, false);
  if (!enc) throw std::runtime_error(enc.error());
  std::vector<H264Unit> out;
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
  for (int f = 0; f < count; ++f) {
    auto bgra = desktop_bgra(w, h, f, busy);
    if (!tav_engine::win::bgra_to_nv12_rows(bgra, 4 * size_t(w), w, h, w, h, nv12, 0, h))
      throw std::runtime_error("conversion failed");
    auto units = enc->encode(nv12, uint64_t(f) * 33'333, keyframe_every > 0 && f % keyframe_every == 0);
    if (!units) throw std::runtime_error(units.error());
    for (auto& u : *units) out.push_back({std::move(u.data), u.keyframe});
  }
  return out;
}

}  // namespace tav_test
