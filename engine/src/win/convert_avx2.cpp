// AVX2 rows of the pixel conversion. Each kernel computes exactly the integer formulas of
// pixels_impl.h in 16-bit lanes; the ranges below show why nothing saturates or overflows.
//   luma:   the pixel bytes, less 128, times the coefficients 16 157 47 (as unsigned bytes):
//           16(B-128) + 157(G-128) in [-22144, 21971], 47(R-128) in [-6016, 5969], their sum
//           47R + 157G + 16B - 28160 in [-28160, 27940]. Adding 28160 + 128 + 16 * 256 gives
//           [4224, 60324] as an unsigned lane, and the logical shift by 8 gives 16..235, the
//           formula's value (its clamp never acts).
//   chroma: the 2 x 2 sums (at most 1020) and their rounded averages in 16-bit lanes; then the
//           averages (bytes) times signed coefficients: Cb pairs 112B - 87G in [-22185, 28560]
//           and -26R, sum in [-28815, 28560]; Cr pairs -10B - 102G in [-28560, 0] and 112R, sum
//           in [-28560, 28560]. Adding 128 + 128 * 256 gives [4081, 61456] unsigned, and the
//           logical shift gives the formula's value plus 128 (-113..112 before: no clamp acts).
//   BGRA:   see bgra32
#include <immintrin.h>

#include "pixels_impl.h"

namespace tav_engine::win::px::avx2 {
namespace {

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Coefficients repeated for every pixel's B G R A bytes.
inline constexpr int32_t bgra_bytes(int8_t b, int8_t g, int8_t r) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(b)) |
                              static_cast<uint32_t>(static_cast<uint8_t>(g)) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(r)) << 16);
}

// Packs two vectors of 16-bit values 0..255 into 32 bytes and puts their four-byte groups in
// order: the in-lane pack and horizontal adds leave them as 0 2 4 6 | 1 3 5 7.
__attribute__((target("avx2"))) inline __m256i pack_ordered(__m256i a, __m256i b) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 16 pixels (a: 0-7, b: 8-15) in 16-bit lanes, in the order 0-3 8-11 | 4-7 12-15.
__attribute__((target("avx2"))) inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i coef = _mm256_set1_epi32(bgra_bytes(16, static_cast<int8_t>(157), 47));
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i sa = _mm256_maddubs_epi16(coef, _mm256_xor_si256(a, bias));
  const __m256i sb = _mm256_maddubs_epi16(coef, _mm256_xor_si256(b, bias));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sa, sb), _mm256_set1_epi16(32384)), 8);
}

// The rounded averages of the four 2 x 2 blocks of eight pixels of two rows, as 16-bit B G R A
// lanes: blocks 0 1 | 2 3.
__attribute__((target("avx2"))) inline __m256i block_sums(__m256i e, __m256i o) {
  // Each pixel pair's bytes side by side (B0 B1 G0 G1 ...), summed by the multiply-add with ones.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                                         6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(e, pairs), ones),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(o, pairs), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

// The same for 16 pixels (pixels 0-7 in the first vector, 8-15 in the second), as BGRA bytes in
// the order 0 1 4 5 | 2 3 6 7.
__attribute__((target("avx2"))) inline __m256i block_means(__m256i e0, __m256i e1, __m256i o0, __m256i o1) {
  return _mm256_packus_epi16(block_sums(e0, o0), block_sums(e1, o1));
}

// Cb and Cr of eight block averages (as block_means gives them), 16-bit lanes in the order
// Cb 0 1 4 5, Cr 0 1 4 5 | Cb 2 3 6 7, Cr 2 3 6 7.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i means) {
  const __m256i cb = _mm256_maddubs_epi16(means, _mm256_set1_epi32(bgra_bytes(112, -87, -26)));
  const __m256i cr = _mm256_maddubs_epi16(means, _mm256_set1_epi32(bgra_bytes(-10, -102, 112)));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(cb, cr), _mm256_set1_epi16(-32640)), 8);
}

}  // namespace

__attribute__((target("avx2"))) void luma_row(const uint8_t* p, size_t w, uint8_t* y) {
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const uint8_t* q = p + 4 * x;
    store(y + x, pack_ordered(luma16(load(q), load(q + 32)), luma16(load(q + 64), load(q + 96))));
  }
  for (; x < w; ++x) y[x] = luma(p[4 * x + 2], p[4 * x + 1], p[4 * x]);
}

__attribute__((target("avx2"))) void pair_rows(const uint8_t* e, const uint8_t* o, size_t w, uint8_t* ye,
                                               uint8_t* yo, uint8_t* uv) {
  // Cb Cr of blocks in the order 0 1 4 5 8 9 12 13 | 2 3 6 7 ... after the pack: each pair of
  // bytes (Cb, Cr) side by side, leaving four-byte groups in the order pack_ordered mends.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1,
                                              5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const uint8_t* pe = e + 4 * x;
    const uint8_t* po = o + 4 * x;
    const __m256i e0 = load(pe), e1 = load(pe + 32), e2 = load(pe + 64), e3 = load(pe + 96);
    const __m256i o0 = load(po), o1 = load(po + 32), o2 = load(po + 64), o3 = load(po + 96);
    store(ye + x, pack_ordered(luma16(e0, e1), luma16(e2, e3)));
    store(yo + x, pack_ordered(luma16(o0, o1), luma16(o2, o3)));
    if (uv) {
      const __m256i c =
          _mm256_packus_epi16(chroma8(block_means(e0, e1, o0, o1)), chroma8(block_means(e2, e3, o2, o3)));
      store(uv + x, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, interleave),
                                                _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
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

// Every box here covers 1, 2 or 4 pixels: a sum taken over two rows (a row twice when the box
// has one) and two columns (a column twice when it has one) is 4 / n times the box's sum, and a
// shift by 2 gives the truncated mean exactly. Sums stay below 1021.
__attribute__((target("avx2"))) void narrow_box_row(const uint8_t* r0, const uint8_t* r1, size_t sw,
                                                    const int32_t* first, const int32_t* second, size_t dw,
                                                    uint16_t* sums, uint8_t* out) {
  if (!r1) r1 = r0;
  const size_t n = 4 * sw;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), _mm256_add_epi16(a, b));
  }
  for (; i < n; ++i) sums[i] = static_cast<uint16_t>(r0[i] + r1[i]);
  auto at = [&](int32_t c) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + 4 * size_t(c)));
  };
  size_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    const __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi64(at(first[x]), at(first[x + 1])),
                                      _mm_unpacklo_epi64(at(second[x]), at(second[x + 1])));
    const __m128i s23 = _mm_add_epi16(_mm_unpacklo_epi64(at(first[x + 2]), at(first[x + 3])),
                                      _mm_unpacklo_epi64(at(second[x + 2]), at(second[x + 3])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm_packus_epi16(_mm_srli_epi16(s01, 2), _mm_srli_epi16(s23, 2)));
  }
  for (; x < dw; ++x)
    for (size_t c = 0; c < 4; ++c)
      out[4 * x + c] =
          static_cast<uint8_t>((sums[4 * size_t(first[x]) + c] + sums[4 * size_t(second[x]) + c]) >> 2);
}

// In 16-bit lanes, with 298 = 256 + 42, 541 = 512 + 29, 459 = 256 + 203 and the constants split
// into multiples of 256 plus 96, the formulas become
//   B = Y + 2U - 289 + ((42Y + 29U + 96) >> 8)             inner 96..18,201
//   G = Y + ((42Y - 55U - 136V + 19808) >> 8)              inner -28,897..30,518 (signed)
//   R = Y + V - 248 + ((42Y + 203V + 96) >> 8)             inner 96..62,571 (unsigned)
// which equal the 32-bit ones because adding whole numbers commutes with the floor of the shift.
namespace {

// 32 BGRA pixels from their luma bytes and the 16-bit chroma of their 16 pairs. The luma dwords
// come in the order 0 2 4 6 | 1 3 5 7 and the chroma pairs (dwords) likewise, so that the
// in-lane unpacks below leave every result in memory order without a lane crossing.
//   The formulas split 298 = 256 + 42, 541 = 512 + 29 and 459 = 256 + 203, with the rounding
//   terms folded as -73888 = -289 * 256 + 96 and -63392 = -248 * 256 + 96:
//     B = y + 2u - 289 + ((42y + 29u + 96) >> 8)     42y + 29u + 96 <= 18201
//     G = y + ((42y - 55u - 136v + 19808) >> 8)       in [-28897, 30518], arithmetic shift
//     R = y + v - 248 + ((42y + 203v + 96) >> 8)      <= 62571 as an unsigned lane
//   which is exact (floor((256k + r) / 256) = k + floor(r / 256)); the saturating packs clamp
//   to 0..255 as the formula does.
// A constant the compiler cannot see through: it would otherwise turn each multiply by a
// constant into a longer chain of shifts and adds.
__attribute__((target("avx2"))) inline __m256i opaque16(int16_t k) {
  __m256i v = _mm256_set1_epi16(k);
  asm("" : "+x"(v));
  return v;
}

struct Coefs {
  __m256i k42, k29, k55, k136, k203, k96, k19808, k289, k248;
};

// Blue, green and red of 16 pixels as 16-bit values (not yet clamped).
__attribute__((target("avx2"), always_inline)) inline void bgr16(const Coefs& k, __m256i y, __m256i cu,
                                                                 __m256i cv, __m256i& b, __m256i& g,
                                                                 __m256i& r) {
  const __m256i y42 = _mm256_mullo_epi16(y, k.k42);
  const __m256i fb = _mm256_add_epi16(_mm256_mullo_epi16(cu, k.k29), k.k96);
  const __m256i fr = _mm256_add_epi16(_mm256_mullo_epi16(cv, k.k203), k.k96);
  const __m256i fg = _mm256_sub_epi16(_mm256_sub_epi16(k.k19808, _mm256_mullo_epi16(cu, k.k55)),
                                      _mm256_mullo_epi16(cv, k.k136));
  b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(cu, cu)),
                       _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(y42, fb), 8), k.k289));
  g = _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(y42, fg), 8));
  r = _mm256_add_epi16(_mm256_add_epi16(y, cv),
                       _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(y42, fr), 8), k.k248));
}

// 32 BGRA pixels from 16-bit luma and chroma, each already spread to one lane per pixel in the
// order 0-3 8-11 | 4-7 12-15 (first half) and 16-19 24-27 | 20-23 28-31 (second half), which
// the in-lane packs and unpacks below turn into memory order without a lane crossing.
__attribute__((target("avx2"), always_inline)) inline void bgra32(const Coefs& k, __m256i y0, __m256i u0,
                                                                  __m256i v0, __m256i y1, __m256i u1,
                                                                  __m256i v1, uint8_t* out) {
  __m256i b0, g0, r0, b1, g1, r1;
  bgr16(k, y0, u0, v0, b0, g0, r0);
  bgr16(k, y1, u1, v1, b1, g1, r1);
  const __m256i b8 = _mm256_packus_epi16(b0, b1);
  const __m256i g8 = _mm256_packus_epi16(g0, g1);
  const __m256i r8 = _mm256_packus_epi16(r0, r1);
  const __m256i a8 = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bg_lo = _mm256_unpacklo_epi8(b8, g8), bg_hi = _mm256_unpackhi_epi8(b8, g8);
  const __m256i ra_lo = _mm256_unpacklo_epi8(r8, a8), ra_hi = _mm256_unpackhi_epi8(r8, a8);
  store(out, _mm256_unpacklo_epi16(bg_lo, ra_lo));
  store(out + 32, _mm256_unpackhi_epi16(bg_lo, ra_lo));
  store(out + 64, _mm256_unpacklo_epi16(bg_hi, ra_hi));
  store(out + 96, _mm256_unpackhi_epi16(bg_hi, ra_hi));
}

__attribute__((target("avx2"))) inline Coefs coefs() {
  return {opaque16(42), opaque16(29),    opaque16(55),  opaque16(136), opaque16(203),
          opaque16(96), opaque16(19808), opaque16(289), opaque16(248)};
}

// 16 bytes in both lanes.
__attribute__((target("avx2"))) inline __m256i both(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Byte selections (zero-extended to 16 bits) that spread 16 bytes held in both lanes to
// bgra32's order: the luma of 16 pixels, and the chroma of 8 pairs, one byte every `step`
// bytes from `first`, each for the two pixels of its pair.
inline constexpr char Z = static_cast<char>(0x80);
__attribute__((target("avx2"))) inline __m256i spread_luma() {
  return _mm256_setr_epi8(0, Z, 1, Z, 2, Z, 3, Z, 8, Z, 9, Z, 10, Z, 11, Z,  //
                          4, Z, 5, Z, 6, Z, 7, Z, 12, Z, 13, Z, 14, Z, 15, Z);
}
template <int step, int first>
__attribute__((target("avx2"))) inline __m256i spread_chroma() {
  constexpr char a = first, b = first + step, c = first + 4 * step, d = first + 5 * step;
  constexpr char e = first + 2 * step, f = first + 3 * step, g = first + 6 * step, h = first + 7 * step;
  return _mm256_setr_epi8(a, Z, a, Z, b, Z, b, Z, c, Z, c, Z, d, Z, d, Z,  //
                          e, Z, e, Z, f, Z, f, Z, g, Z, g, Z, h, Z, h, Z);
}

}  // namespace

__attribute__((target("avx2"))) void bgra_row(const uint8_t* y, const uint8_t* uv, size_t w, uint8_t* out) {
  const Coefs k = coefs();
  const __m256i sy = spread_luma(), su = spread_chroma<2, 0>(), sv = spread_chroma<2, 1>();
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const __m256i y0 = both(y + x), y1 = both(y + x + 16), c0 = both(uv + x), c1 = both(uv + x + 16);
    bgra32(k, _mm256_shuffle_epi8(y0, sy), _mm256_shuffle_epi8(c0, su), _mm256_shuffle_epi8(c0, sv),
           _mm256_shuffle_epi8(y1, sy), _mm256_shuffle_epi8(c1, su), _mm256_shuffle_epi8(c1, sv),
           out + 4 * x);
  }
  for (; x + 2 <= w; x += 2) {
    to_bgra(y[x], uv[x], uv[x + 1], out + 4 * x);
    to_bgra(y[x + 1], uv[x], uv[x + 1], out + 4 * x + 4);
  }
}

__attribute__((target("avx2"))) void bgra_row_planar(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                     size_t w, uint8_t* out) {
  const Coefs k = coefs();
  const __m256i sy = spread_luma(), s0 = spread_chroma<1, 0>(), s1 = spread_chroma<1, 8>();
  size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const __m256i y0 = both(y + x), y1 = both(y + x + 16), cu = both(u + x / 2), cv = both(v + x / 2);
    bgra32(k, _mm256_shuffle_epi8(y0, sy), _mm256_shuffle_epi8(cu, s0), _mm256_shuffle_epi8(cv, s0),
           _mm256_shuffle_epi8(y1, sy), _mm256_shuffle_epi8(cu, s1), _mm256_shuffle_epi8(cv, s1),
           out + 4 * x);
  }
  for (; x + 2 <= w; x += 2) {
    to_bgra(y[x], u[x / 2], v[x / 2], out + 4 * x);
    to_bgra(y[x + 1], u[x / 2], v[x / 2], out + 4 * x + 4);
  }
}

}  // namespace tav_engine::win::px::avx2
