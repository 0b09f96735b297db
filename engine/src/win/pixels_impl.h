#pragma once
// Shared pieces of the conversion code: the per-pixel formulas (used by the scalar form and by
// the tails of the vector rows, so both give the same bytes) and the vector row kernels.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tav_engine::win::px {

// BT.709 limited range, coefficients scaled by 256.
inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  int32_t y = static_cast<int32_t>(47 * r + 157 * g + 16 * b + 128) >> 8;
  return static_cast<uint8_t>(std::clamp(y, 0, 239) + 16);
}
inline uint8_t cb(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(std::clamp((112 * b - 87 * g - 26 * r + 128) >> 8, -128, 127) + 128);
}
inline uint8_t cr(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(std::clamp((112 * r - 102 * g - 10 * b + 128) >> 8, -128, 127) + 128);
}
// One BGRA pixel from luma and chroma.
inline void to_bgra(int32_t y, int32_t u, int32_t v, uint8_t* out) {
  const int32_t c = 298 * y;
  out[0] = static_cast<uint8_t>(std::clamp((c + 541 * u - 73888) >> 8, 0, 255));
  out[1] = static_cast<uint8_t>(std::clamp((c - 55 * u - 136 * v + 19808) >> 8, 0, 255));
  out[2] = static_cast<uint8_t>(std::clamp((c + 459 * v - 63392) >> 8, 0, 255));
  out[3] = 255;
}

// Box of destination index i: source indices [a, b) out of s, for d destination indices.
struct Box {
  size_t a;
  size_t b;
};
inline Box box(size_t i, size_t s, size_t d) {
  using u128 = unsigned __int128;
  const size_t a = std::min<size_t>(s - 1, static_cast<size_t>(u128(i) * s / d));
  size_t b = static_cast<size_t>(u128(i + 1) * s / d);
  b = std::min(std::max(b, a + 1), s);
  return {a, b};
}

// Vector rows (AVX2). Pixel rows are BGRA (alpha ignored); every kernel finishes the last few
// pixels with the formulas above.
namespace avx2 {
// Luma of w pixels.
void luma_row(const uint8_t* bgra, size_t w, uint8_t* y);
// Luma of both rows of a pair and, when w >= 2, the interleaved Cb Cr of its w / 2 blocks.
void pair_rows(const uint8_t* even, const uint8_t* odd, size_t w, uint8_t* y_even, uint8_t* y_odd,
               uint8_t* uv);
// The box averages of one destination row as BGRA pixels (fourth byte unused). `inv[n]` is
// 1.0f / n for every box area n, which must not exceed MAX_VECTOR_BOX.
void box_row(const uint8_t* src, size_t pitch, size_t sw, Box rows, const Box* cols, const float* inv,
             size_t dw, uint8_t* out);
// The same for boxes of at most 2 x 2 pixels (shrinking by up to half, or enlarging): the box of
// destination pixel x takes source columns first[x] and second[x] (equal for a one-column box)
// of row r0 and, when r1 is not null, of row r1. `sums` holds 4 * sw values.
void narrow_box_row(const uint8_t* r0, const uint8_t* r1, size_t sw, const int32_t* first,
                    const int32_t* second, size_t dw, uint16_t* sums, uint8_t* out);
// One BGRA row from a luma row and its chroma row; even number of pixels w.
void bgra_row(const uint8_t* y, const uint8_t* uv, size_t w, uint8_t* out);
// The same from planar chroma: u and v hold w / 2 values each.
void bgra_row_planar(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t w, uint8_t* out);
}  // namespace avx2

// AVX-512 (BW and VNNI) rows.
namespace avx512 {
// As avx2::pair_rows, for the leading multiple of 64 pixels of w; returns how many it did.
size_t pair_rows(const uint8_t* even, const uint8_t* odd, size_t w, uint8_t* y_even, uint8_t* y_odd,
                 uint8_t* uv);
}  // namespace avx512

// Largest box area for which the vector averages are exact (see box_row).
inline constexpr size_t MAX_VECTOR_BOX = 4096;

}  // namespace tav_engine::win::px
