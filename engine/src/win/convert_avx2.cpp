// AVX2 rows of the pixel conversion. Each kernel computes exactly the integer formulas of
// pixels_impl.h; the ranges below show why the narrower lanes never overflow:
//   luma:   47R + 157G + 16B + 128 <= 56,228          (fits 32-bit lanes, >> 8 gives 0..219)
//   chroma: |112B - 87G - 26R + 128| < 2^15           (>> 8 gives -113..112, no clamp needed)
//   BGRA:   see bgra_row
#include <immintrin.h>

#include "pixels_impl.h"

namespace tav_engine::win::px::avx2 {
namespace {

// A 32-bit lane holding the 16-bit pair (lo, hi), the order in which madd pairs its operands.
constexpr int32_t pair(int16_t lo, int16_t hi) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                              static_cast<uint16_t>(lo));
}

// Packs four vectors of eight 32-bit values 0..255 into 32 bytes in order.
__attribute__((target("avx2"))) inline __m256i pack4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packus_epi32(a, b);
  const __m256i cd = _mm256_packus_epi32(c, d);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight BGRA pixels split into B | R << 16 and G | A << 16 per 32-bit lane.
struct Split {
  __m256i br;
  __m256i ga;
};

__attribute__((target("avx2"))) inline Split split(const uint8_t* p) {
  const __m256i m = _mm256_set1_epi32(0x00ff00ff);
  const __m256i v = load(p);
  return {_mm256_and_si256(v, m), _mm256_and_si256(_mm256_srli_epi32(v, 8), m)};
}

// Luma of eight pixels, one per 32-bit lane.
__attribute__((target("avx2"))) inline __m256i luma8(Split s) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, _mm256_set1_epi32(pair(16, 47))),
                                       _mm256_madd_epi16(s.ga, _mm256_set1_epi32(pair(157, 0))));
  return _mm256_add_epi32(_mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8),
                          _mm256_set1_epi32(16));
}
__attribute__((target("avx2"))) inline __m256i luma8(const uint8_t* p) {
  return luma8(split(p));
}

// Cb and Cr of the four 2 x 2 blocks of eight pixels of two rows: lanes Cb0 Cr0 Cb1 Cr1 ...
__attribute__((target("avx2"))) inline __m256i chroma8(Split e, Split o) {
  const __m256i two = _mm256_set1_epi16(2);
  __m256i br = _mm256_add_epi16(e.br, o.br);
  __m256i ga = _mm256_add_epi16(e.ga, o.ga);
  // Even lanes: the sums of the pixel pair (odd lanes are not used).
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
  ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
  br = _mm256_srli_epi16(_mm256_add_epi16(br, two), 2);
  ga = _mm256_srli_epi16(_mm256_add_epi16(ga, two), 2);
  const __m256i rnd = _mm256_set1_epi32(128);
  __m256i cb = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair(112, -26))),
                                _mm256_madd_epi16(ga, _mm256_set1_epi32(pair(-87, 0))));
  __m256i cr = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair(-10, 112))),
                                _mm256_madd_epi16(ga, _mm256_set1_epi32(pair(-102, 0))));
  cb = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(cb, rnd), 8), rnd);
  cr = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(cr, rnd), 8), rnd);
  return _mm256_blend_epi32(cb, _mm256_slli_epi64(cr, 32), 0xAA);
}

}  // namespace

__attribute__((target("avx2"))) void luma_row(const uint8_t* p, size_t w, uint8_t* y) {
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const uint8_t* q = p + 4 * x;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x),
                        pack4(luma8(q), luma8(q + 32), luma8(q + 64), luma8(q + 96)));
  }
  for (; x < w; ++x) y[x] = luma(p[4 * x + 2], p[4 * x + 1], p[4 * x]);
}

__attribute__((target("avx2"))) void pair_rows(const uint8_t* e, const uint8_t* o, size_t w, uint8_t* ye,
                                               uint8_t* yo, uint8_t* uv) {
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i le[4], lo[4], c[4];
    for (int k = 0; k < 4; ++k) {
      const Split se = split(e + 4 * x + 32 * k);
      const Split so = split(o + 4 * x + 32 * k);
      le[k] = luma8(se);
      lo[k] = luma8(so);
      c[k] = chroma8(se, so);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ye + x), pack4(le[0], le[1], le[2], le[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yo + x), pack4(lo[0], lo[1], lo[2], lo[3]));
    if (uv) _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), pack4(c[0], c[1], c[2], c[3]));
  }
  for (size_t i = x; i < w; ++i) {
    ye[i] = luma(e[4 * i + 2], e[4 * i + 1], e[4 * i]);
    yo[i] = luma(o[4 * i + 2], o[4 * i + 1], o[4 * i]);
  }
  if (!uv) return;
  for (; x + 2 <= w; x += 2) {
    int32_t m[3];
    for (int c = 0; c < 3; ++c) {
      const size_t i = 4 * x + 2 - c;  // R, G, B
      m[c] = (e[i] + e[i + 4] + o[i] + o[i + 4] + 2) / 4;
    }
    uv[x] = cb(m[0], m[1], m[2]);
    uv[x + 1] = cr(m[0], m[1], m[2]);
  }
}

// The average of a box is its sum s divided by its area n, truncated. It is computed as
// t = fl(fl(s * fl(1/n)) + 2^-13) and truncated: s < 2^24 is exact in single precision, the
// product is within 255 x 2^-23 < 3.1e-5 of s / n, and adding 2^-13 rounds by at most 2^-16. So t
// lies above floor(s / n) (the offset outweighs the errors) and, since s / n is at least 1 / n
// below the next whole number and 1 / 4096 > 2^-13 + 4.6e-5, below floor(s / n) + 1.
__attribute__((target("avx2"))) void box_row(const uint8_t* src, size_t pitch, size_t sw, Box rows,
                                             const Box* cols, const float* inv, size_t dw, uint8_t* out) {
  const size_t nr = rows.b - rows.a;
  const __m128 offset = _mm_set1_ps(1.0f / 8192);
  size_t x = 0;
  if (nr <= 2) {
    // Boxes of at most 2 x 2 pixels (shrinking by up to half): one 8-byte load per row takes both
    // columns of a box; the second column or row is masked off where the box lacks it.
    const uint8_t* r0 = src + rows.a * pitch;
    const uint8_t* r1 = src + (rows.b - 1) * pitch;
    const __m256i row_mask = nr == 2 ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
    for (; x < dw; ++x) {
      const Box cb = cols[x];
      if (cb.b - cb.a > 2 || cb.a + 2 > sw) break;  // the rest (if any) take the general loop
      const __m256i col_mask = _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0);
      const __m256i second = cb.b - cb.a == 2 ? _mm256_set1_epi32(-1) : col_mask;
      const __m256i a =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + 4 * cb.a)));
      const __m256i b =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + 4 * cb.a)));
      const __m256i sum = _mm256_and_si256(_mm256_add_epi32(a, _mm256_and_si256(b, row_mask)), second);
      __m128i acc = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      const size_t n = (cb.b - cb.a) * nr;
      if (n > 1)
        acc = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(acc), _mm_set1_ps(inv[n])), offset));
      const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(acc, acc), acc));
      __builtin_memcpy(out + 4 * x, &v, 4);
    }
  }
  for (; x < dw; ++x) {
    const Box cb = cols[x];
    __m128i acc = _mm_setzero_si128();
    for (size_t r = rows.a; r < rows.b; ++r) {
      const uint8_t* l = src + r * pitch;
      for (size_t c = cb.a; c < cb.b; ++c) {
        int32_t pixel;
        __builtin_memcpy(&pixel, l + 4 * c, 4);
        acc = _mm_add_epi32(acc, _mm_cvtepu8_epi32(_mm_cvtsi32_si128(pixel)));
      }
    }
    const size_t n = (cb.b - cb.a) * nr;
    if (n > 1)
      acc = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(acc), _mm_set1_ps(inv[n])), offset));
    const int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(acc, acc), acc));
    __builtin_memcpy(out + 4 * x, &v, 4);
  }
}

// In 16-bit lanes, with 298 = 256 + 42, 541 = 512 + 29, 459 = 256 + 203 and the constants split
// into multiples of 256 plus 96, the formulas become
//   B = Y + 2U - 289 + ((42Y + 29U + 96) >> 8)             inner 96..18,201
//   G = Y + ((42Y - 55U - 136V + 19808) >> 8)              inner -28,897..30,518 (signed)
//   R = Y + V - 248 + ((42Y + 203V + 96) >> 8)             inner 96..62,571 (unsigned)
// which equal the 32-bit ones because adding whole numbers commutes with the floor of the shift.
__attribute__((target("avx2"))) void bgra_row(const uint8_t* y, const uint8_t* uv, size_t w, uint8_t* out) {
  const __m256i lo16 = _mm256_set1_epi32(0x0000FFFF);
  const __m256i hi16 = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i max = _mm256_set1_epi16(255);
  const __m256i alpha = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i yv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x)));
    const __m256i u = _mm256_or_si256(_mm256_and_si256(c, lo16), _mm256_slli_epi32(c, 16));
    const __m256i v = _mm256_or_si256(_mm256_srli_epi32(c, 16), _mm256_and_si256(c, hi16));
    const __m256i y42 = _mm256_mullo_epi16(yv, _mm256_set1_epi16(42));
    const __m256i k96 = _mm256_set1_epi16(96);
    __m256i b = _mm256_add_epi16(y42, _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(29)), k96));
    b = _mm256_add_epi16(
        _mm256_srli_epi16(b, 8),
        _mm256_sub_epi16(_mm256_add_epi16(yv, _mm256_add_epi16(u, u)), _mm256_set1_epi16(289)));
    __m256i g = _mm256_sub_epi16(y42, _mm256_mullo_epi16(u, _mm256_set1_epi16(55)));
    g = _mm256_sub_epi16(g, _mm256_mullo_epi16(v, _mm256_set1_epi16(136)));
    g = _mm256_add_epi16(yv, _mm256_srai_epi16(_mm256_add_epi16(g, _mm256_set1_epi16(19808)), 8));
    __m256i r = _mm256_add_epi16(y42, _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(203)), k96));
    r = _mm256_add_epi16(_mm256_srli_epi16(r, 8),
                         _mm256_sub_epi16(_mm256_add_epi16(yv, v), _mm256_set1_epi16(248)));
    b = _mm256_min_epi16(_mm256_max_epi16(b, zero), max);
    g = _mm256_min_epi16(_mm256_max_epi16(g, zero), max);
    r = _mm256_min_epi16(_mm256_max_epi16(r, zero), max);
    const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    const __m256i ra = _mm256_or_si256(r, alpha);
    const __m256i lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
    const __m256i hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; x + 2 <= w; x += 2) {
    to_bgra(y[x], uv[x], uv[x + 1], out + 4 * x);
    to_bgra(y[x + 1], uv[x], uv[x + 1], out + 4 * x + 4);
  }
}

}  // namespace tav_engine::win::px::avx2
