// AVX-512 row pairs of the BGRA to NV12 conversion, for processors that have AVX-512 BW and VNNI.
// They give the bytes of the AVX2 rows (and so of the formulas in pixels_impl.h) with half the
// instructions per pixel, which is where the time goes: a pass with the same loads and stores and
// next to no arithmetic takes about half as long as the AVX2 rows on a 1920 x 1080 picture.
//   luma:   as in the AVX2 rows, the pixel bytes less 128 times the coefficients 16 157 47 as
//           unsigned bytes, but summed over the pixel into a 32-bit lane by one dot-product
//           instruction that also adds 28160 + 128 + 16 * 256: [4224, 60324], and the shift by 8
//           gives 16..235.
//   chroma: the 2 x 2 rounded averages as in the AVX2 rows; then the averages (unsigned bytes)
//           times the signed coefficients 112 -87 -26 (Cb) and -10 -102 112 (Cr), summed into
//           32-bit lanes with 128 + 128 * 256 added: [4081, 61456], and the shift gives the
//           formula's value plus 128.
// GCC 12's AVX-512 headers fill the unused operand of the unmasked forms with an undefined
// value, which its flow analysis then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "pixels_impl.h"

#define TAV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni")))

namespace tav_engine::win::px::avx512 {
namespace {

TAV_AVX512 inline __m512i load(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

// Coefficients repeated for every pixel's B G R A bytes.
inline constexpr int32_t bgra_bytes(int8_t b, int8_t g, int8_t r) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(b)) |
                              static_cast<uint32_t>(static_cast<uint8_t>(g)) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(r)) << 16);
}

// Luma of 16 pixels, one 32-bit lane each, in order.
TAV_AVX512 inline __m512i luma16(__m512i p) {
  const __m512i coef = _mm512_set1_epi32(bgra_bytes(16, static_cast<int8_t>(157), 47));
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  return _mm512_srli_epi32(_mm512_dpbusd_epi32(_mm512_set1_epi32(32384), coef, _mm512_xor_si512(p, bias)), 8);
}

// Luma bytes of 64 pixels in order.
TAV_AVX512 inline __m512i luma64(__m512i p0, __m512i p1, __m512i p2, __m512i p3) {
  const __m512i w01 = _mm512_packus_epi32(luma16(p0), luma16(p1));
  const __m512i w23 = _mm512_packus_epi32(luma16(p2), luma16(p3));
  // The in-lane packs leave, in lane k, the four-pixel groups k of p0, p1, p2 and p3.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(order, _mm512_packus_epi16(w01, w23));
}

// The rounded averages of the eight 2 x 2 blocks of 16 pixels of two rows, as 16-bit B G R A
// lanes: blocks 2k and 2k + 1 in lane k.
TAV_AVX512 inline __m512i block_means(__m512i e, __m512i o) {
  // Each pixel pair's bytes side by side (B0 B1 G0 G1 ...), summed by the multiply-add with ones.
  const __m512i pairs =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i s = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(e, pairs), ones),
                                     _mm512_maddubs_epi16(_mm512_shuffle_epi8(o, pairs), ones));
  return _mm512_srli_epi16(_mm512_add_epi16(s, _mm512_set1_epi16(2)), 2);
}

// The Cb Cr byte pairs of the 16 blocks of 32 pixels of two rows (pixels 0-15 in ea and oa,
// 16-31 in eb and ob), in order.
TAV_AVX512 inline __m256i chroma16(__m512i ea, __m512i eb, __m512i oa, __m512i ob) {
  // One block's B G R A averages per 32-bit lane, put in order: the pack leaves blocks 2k and
  // 2k + 1 of the first half, then of the second half, in lane k.
  const __m512i means =
      _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15),
                               _mm512_packus_epi16(block_means(ea, oa), block_means(eb, ob)));
  const __m512i add = _mm512_set1_epi32(32896);
  const __m512i cb = _mm512_dpbusd_epi32(add, means, _mm512_set1_epi32(bgra_bytes(112, -87, -26)));
  const __m512i cr = _mm512_dpbusd_epi32(add, means, _mm512_set1_epi32(bgra_bytes(-10, -102, 112)));
  // Cb in the low byte of each 16 bits, Cr in the high one: (cb >> 8) | (cr & 0xFF00).
  const __m512i pair =
      _mm512_ternarylogic_epi32(_mm512_srli_epi32(cb, 8), cr, _mm512_set1_epi32(0xFF00), 0xF8);
  return _mm512_cvtepi32_epi16(pair);
}

}  // namespace

TAV_AVX512 size_t pair_rows(const uint8_t* e, const uint8_t* o, size_t w, uint8_t* ye, uint8_t* yo,
                            uint8_t* uv) {
  size_t x = 0;
  for (; x + 64 <= w; x += 64) {
    const uint8_t* pe = e + 4 * x;
    const uint8_t* po = o + 4 * x;
    const __m512i e0 = load(pe), e1 = load(pe + 64), e2 = load(pe + 128), e3 = load(pe + 192);
    const __m512i o0 = load(po), o1 = load(po + 64), o2 = load(po + 128), o3 = load(po + 192);
    _mm512_storeu_si512(ye + x, luma64(e0, e1, e2, e3));
    _mm512_storeu_si512(yo + x, luma64(o0, o1, o2, o3));
    if (uv) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), chroma16(e0, e1, o0, o1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x + 32), chroma16(e2, e3, o2, o3));
    }
  }
  return x;
}

}  // namespace tav_engine::win::px::avx512
