/*
 * Converts BGRA pictures to NV12, shrinking them by box averaging over a range of destination
 * rows, and turns NV12 or I420 pictures back into BGRA. Every entry point first checks with
 * overflow-checked products that its buffers hold all bytes it will touch, and returns false
 * without writing otherwise. `plan` does this check for the forward direction; `nv12_fits` and
 * `i420_fits` do it for the reverse one. Each direction has a plain per-pixel path and an AVX2
 * path, picked at run time from the CPU's features and, going forward, from the largest box size.
 */
#include "tav_engine/win/convert.h"

#include <algorithm>
#include <vector>

#include "pixels_impl.h"

namespace tav_engine::win {
namespace {

using px::Box;

// Sets `out` to a * b + c and returns false when either the product or the sum overflows `size_t`.
bool mul_add(size_t a, size_t b, size_t c, size_t& out) {
  size_t m = 0;
  return !__builtin_mul_overflow(a, b, &m) && !__builtin_add_overflow(m, c, &out);
}

// The destination rows a call converts, after checking that the buffers hold every byte it
// reads or writes. Nothing is converted when `ok` is false or the range is empty.
struct Plan {
  bool ok = false;
  size_t first = 0;
  size_t end = 0;
};

// The destination needs dw * dh luma bytes plus dw * (dh / 2) interleaved chroma bytes; for dw =
// 4, dh = 3 that is 12 + 4 = 16.
Plan plan(std::span<const uint8_t> src, size_t pitch, size_t sw, size_t sh, size_t dw, size_t dh,
          std::span<uint8_t> dst, size_t row_start, size_t row_end) {
  Plan p;
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return p;
  size_t luma = 0;
  size_t need = 0;
  if (!mul_add(dw, dh, 0, luma) || !mul_add(dw, dh / 2, luma, need) || dst.size() < need) return p;
  // Starting on an even row keeps every luma row pair together with its chroma row; a band from
  // row 5 starts at row 4.
  p.first = row_start & ~size_t{1};
  p.end = std::min(dh, row_end);
  // An empty range counts as valid, so callers return true without converting.
  if (p.first >= p.end) {
    p.ok = true;
    return p;
  }
  // The lowest source row used belongs to the box of the last destination row.
  const size_t last_row = px::box(p.end - 1, sh, dh).b - 1;
  size_t row_bytes = 0;
  size_t src_need = 0;
  // The last byte read is the end of the lowest source row: last_row * pitch + sw * 4.
  if (!mul_add(sw, 4, 0, row_bytes) || !mul_add(last_row, pitch, row_bytes, src_need) ||
      src.size() < src_need)
    return p;
  p.ok = true;
  return p;
}

// Checks that an NV12 picture and a BGRA output fit the sizes the reverse converters read and
// write; a zero width or height needs nothing.
bool nv12_fits(size_t nv12_len, size_t w, size_t h, size_t out_len) {
  if (w == 0 || h == 0) return true;
  size_t out_need = 0;
  size_t luma = 0;
  if (!mul_add(w, h, 0, luma) || !mul_add(luma, 4, 0, out_need) || out_len < out_need) return false;
  // With a width under 2 no pixel pair exists, so the chroma plane is never read.
  if (w < 2) return nv12_len >= luma;
  size_t need = 0;  // the last chroma row is read up to its last complete pair
  // For w = 5, h = 3: 15 luma bytes, then one full chroma row of 5 plus the 4 bytes of the last
  // row's two pairs, 24 in all.
  return mul_add((h - 1) / 2, w, luma + 2 * (w / 2), need) && nv12_len >= need;
}

// The chroma planes of a tight I420 picture: each of `side` bytes after the luma.
struct I420Layout {
  size_t luma = 0;
  size_t chroma_w = 0;
  size_t side = 0;
};
// Also fills `l` for the caller. For w = 5, h = 3: chroma_w = 3, side = 3 * 2 = 6, need = 15 + 12
// = 27.
bool i420_fits(size_t len, size_t w, size_t h, size_t out_len, I420Layout& l) {
  size_t out_need = 0;
  size_t need = 0;
  l.chroma_w = w / 2 + w % 2;
  return mul_add(w, h, 0, l.luma) && mul_add(l.luma, 4, 0, out_need) && out_len >= out_need &&
         mul_add(l.chroma_w, h / 2 + h % 2, 0, l.side) && mul_add(l.side, 2, l.luma, need) && len >= need;
}

// Each destination pixel is the truncated average of its source box, with sums kept as R, G, B.
// Luma is written per row; the chroma of a row pair comes from the 2 x 2 averages of the two rows.
void scalar_rows(const uint8_t* src, size_t pitch, size_t sw, size_t sh, size_t dw, size_t dh, uint8_t* dst,
                 size_t first, size_t end) {
  std::vector<Box> cols(dw);
  for (size_t x = 0; x < dw; ++x) cols[x] = px::box(x, sw, dw);
  std::vector<uint64_t> sums(3 * dw);
  // Two buffers of averages, indexed by row parity: an odd row finds its even partner's averages
  // in avg[0]. This holds because `plan` makes `first` even, so each odd row's even partner was
  // averaged earlier in this same call.
  std::vector<uint32_t> avg[2] = {std::vector<uint32_t>(3 * dw), std::vector<uint32_t>(3 * dw)};
  for (size_t y = first; y < end; ++y) {
    const Box rows = px::box(y, sh, dh);
    std::fill(sums.begin(), sums.end(), 0);
    for (size_t r = rows.a; r < rows.b; ++r) {
      const uint8_t* line = src + r * pitch;
      for (size_t x = 0; x < dw; ++x) {
        for (size_t c = cols[x].a; c < cols[x].b; ++c) {
          sums[3 * x] += line[4 * c + 2];
          sums[3 * x + 1] += line[4 * c + 1];
          sums[3 * x + 2] += line[4 * c];
        }
      }
    }
    std::vector<uint32_t>& cur = avg[y % 2];
    for (size_t x = 0; x < dw; ++x) {
      const uint64_t n = (cols[x].b - cols[x].a) * (rows.b - rows.a);
      for (int k = 0; k < 3; ++k) cur[3 * x + k] = static_cast<uint32_t>(sums[3 * x + k] / n);
      dst[y * dw + x] = px::luma(cur[3 * x], cur[3 * x + 1], cur[3 * x + 2]);
    }
    // An odd last column has no pair and gets no chroma byte.
    if (y % 2 == 1 && dw >= 2) {
      const std::vector<uint32_t>& up = avg[0];
      uint8_t* uv = dst + dw * dh + (y / 2) * dw;
      for (size_t k = 0; k < dw / 2; ++k) {
        int32_t m[3];
        for (int c = 0; c < 3; ++c) {
          const size_t i = 6 * k + c;
          m[c] = static_cast<int32_t>((up[i] + up[i + 3] + cur[i] + cur[i + 3] + 2) / 4);
        }
        uv[2 * k] = px::cb(m[0], m[1], m[2]);
        uv[2 * k + 1] = px::cr(m[0], m[1], m[2]);
      }
    }
  }
}

// Read once at start-up; the wide path also needs byte-word and VNNI instructions.
const bool HAS_AVX2 = __builtin_cpu_supports("avx2");
const bool HAS_AVX512 =
    HAS_AVX2 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");

void vector_rows(const uint8_t* src, size_t pitch, size_t sw, size_t sh, size_t dw, size_t dh, uint8_t* dst,
                 size_t first, size_t end) {
  uint8_t* uv = dst + dw * dh;
  const bool same = sw == dw && sh == dh;  // every box is one pixel: convert the source rows directly
  std::vector<Box> cols;
  std::vector<float> inv;
  std::vector<uint8_t> avg[2];
  // Columns of boxes at most two wide, for the rows whose boxes are at most two high.
  bool narrow = true;
  // For the narrow path, col0 and col1 hold each box's first and last source column. A one-wide
  // box has them equal, so its column is counted twice and the shift by 2 in narrow_box_row still
  // gives the mean.
  std::vector<int32_t> col0, col1;
  std::vector<uint16_t> sums;
  if (!same) {
    cols.resize(dw);
    for (size_t x = 0; x < dw; ++x) {
      cols[x] = px::box(x, sw, dw);
      narrow = narrow && cols[x].b - cols[x].a <= 2;
    }
    // Columns are stored as int32_t, so wider sources fall back to `box_row`; `sums` holds one
    // 16-bit sum per source byte.
    if (narrow && sw <= INT32_MAX) {
      col0.resize(dw);
      col1.resize(dw);
      for (size_t x = 0; x < dw; ++x) {
        col0[x] = static_cast<int32_t>(cols[x].a);
        col1[x] = static_cast<int32_t>(cols[x].b - 1);
      }
      sums.resize(4 * sw);
    } else {
      narrow = false;
    }
    // `inv[n]` is 1 / n for every box area up to px::MAX_VECTOR_BOX.
    inv.resize(px::MAX_VECTOR_BOX + 1);
    for (size_t n = 1; n < inv.size(); ++n) inv[n] = 1.0f / static_cast<float>(n);
    avg[0].resize(4 * dw);
    avg[1].resize(4 * dw);
  }
  auto row = [&](size_t y) -> const uint8_t* {
    if (same) return src + y * pitch;
    // The even and odd rows of a pair go to separate buffers, so both pointers stay valid while
    // `pair_rows` reads them.
    uint8_t* out = avg[y % 2].data();
    const Box rows = px::box(y, sh, dh);
    if (narrow && rows.b - rows.a <= 2) {
      px::avx2::narrow_box_row(src + rows.a * pitch,
                               rows.b - rows.a == 2 ? src + (rows.a + 1) * pitch : nullptr, sw, col0.data(),
                               col1.data(), dw, sums.data(), out);
    } else {
      px::avx2::box_row(src, pitch, sw, rows, cols.data(), inv.data(), dw, out);
    }
    return out;
  };
  // Bands start at an even row: whole pairs, then perhaps one even row without its partner.
  for (size_t y = first; y < end; y += 2) {
    if (y + 1 < end) {
      const uint8_t* even = row(y);
      const uint8_t* odd = row(y + 1);
      uint8_t* ye = dst + y * dw;
      uint8_t* yo = ye + dw;
      uint8_t* c = dw >= 2 ? uv + (y / 2) * dw : nullptr;
      // The AVX-512 kernel returns how many pixels it converted; the AVX2 kernel finishes the rest
      // of the row.
      const size_t x = HAS_AVX512 ? px::avx512::pair_rows(even, odd, dw, ye, yo, c) : 0;
      if (x < dw) px::avx2::pair_rows(even + 4 * x, odd + 4 * x, dw - x, ye + x, yo + x, c ? c + x : nullptr);
    } else {
      px::avx2::luma_row(row(y), dw, dst + y * dw);
    }
  }
}

// Keeps the vector path only where every box area fits `inv`. For sw = 3840 and dw = 1920 the
// bound is 3840 / 1920 + 2 = 4 columns.
bool largest_box_fits_vector(size_t sw, size_t sh, size_t dw, size_t dh) {
  // Boxes are at most ceil(s / d) + 1 wide.
  const size_t bw = sw / dw + 2;
  const size_t bh = sh / dh + 2;
  return bw <= px::MAX_VECTOR_BOX && bh <= px::MAX_VECTOR_BOX && bw * bh <= px::MAX_VECTOR_BOX;
}

}  // namespace

bool vector_pixels_available() {
  return HAS_AVX2;
}

bool bgra_to_nv12_rows_scalar(std::span<const uint8_t> src, size_t pitch, size_t sw, size_t sh, size_t dw,
                              size_t dh, std::span<uint8_t> dst, size_t row_start, size_t row_end) {
  const Plan p = plan(src, pitch, sw, sh, dw, dh, dst, row_start, row_end);
  if (!p.ok) return false;
  if (p.first < p.end) scalar_rows(src.data(), pitch, sw, sh, dw, dh, dst.data(), p.first, p.end);
  return true;
}

bool bgra_to_nv12_rows(std::span<const uint8_t> src, size_t pitch, size_t sw, size_t sh, size_t dw, size_t dh,
                       std::span<uint8_t> dst, size_t row_start, size_t row_end) {
  const Plan p = plan(src, pitch, sw, sh, dw, dh, dst, row_start, row_end);
  if (!p.ok) return false;
  if (p.first >= p.end) return true;
  // Both paths give the same bytes, since the vector kernels compute the same integer formulas;
  // the choice only affects speed.
  if (HAS_AVX2 && largest_box_fits_vector(sw, sh, dw, dh)) {
    vector_rows(src.data(), pitch, sw, sh, dw, dh, dst.data(), p.first, p.end);
  } else {
    scalar_rows(src.data(), pitch, sw, sh, dw, dh, dst.data(), p.first, p.end);
  }
  return true;
}

bool nv12_to_bgra_scalar(std::span<const uint8_t> nv12, size_t width, size_t height, std::span<uint8_t> out) {
  if (!nv12_fits(nv12.size(), width, height, out.size())) return false;
  const uint8_t* chroma = nv12.data() + width * height;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* luma = nv12.data() + y * width;
    const uint8_t* uv = chroma + (y / 2) * width;
    uint8_t* o = out.data() + 4 * y * width;
    // The two pixels of each pair share one Cb, Cr byte pair from the chroma row of their row
    // pair.
    for (size_t i = 0; i < width / 2; ++i) {
      const int32_t u = uv[2 * i];
      const int32_t v = uv[2 * i + 1];
      px::to_bgra(luma[2 * i], u, v, o + 8 * i);
      px::to_bgra(luma[2 * i + 1], u, v, o + 8 * i + 4);
    }
  }
  return true;
}

bool i420_to_bgra_scalar(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out) {
  I420Layout l;
  if (!i420_fits(i420.size(), width, height, out.size(), l)) return false;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* luma = i420.data() + y * width;
    const uint8_t* u = i420.data() + l.luma + (y / 2) * l.chroma_w;
    const uint8_t* v = u + l.side;
    uint8_t* o = out.data() + 4 * y * width;
    for (size_t x = 0; x < width; ++x) px::to_bgra(luma[x], u[x / 2], v[x / 2], o + 4 * x);
  }
  return true;
}

bool i420_to_bgra(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out) {
  return i420_to_bgra_area(i420, width, height, out, 0, width, 0, height);
}

bool i420_to_bgra_area(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out,
                       size_t left, size_t right, size_t row_start, size_t row_end) {
  I420Layout l;
  if (!i420_fits(i420.size(), width, height, out.size(), l)) return false;
  // The start is rounded down to an even column so that pixel pairs line up with chroma samples.
  // For left = 3, right = 10: x0 = 2, x1 = 10, pairs = 8.
  const size_t x0 = std::min(left, width) & ~size_t{1}, x1 = std::min(right, width);
  if (x1 <= x0) return true;
  // The vector path takes pixel pairs; an odd last pixel goes the plain way.
  const size_t pairs = HAS_AVX2 ? (x1 - x0) & ~size_t{1} : 0;
  for (size_t y = row_start; y < std::min(row_end, height); ++y) {
    const uint8_t* luma = i420.data() + y * width;
    const uint8_t* u = i420.data() + l.luma + (y / 2) * l.chroma_w;
    const uint8_t* v = u + l.side;
    uint8_t* o = out.data() + 4 * y * width;
    // Rows past `height` are skipped by the loop bound, so row_end may exceed it.
    if (pairs > 0) px::avx2::bgra_row_planar(luma + x0, u + x0 / 2, v + x0 / 2, pairs, o + 4 * x0);
    for (size_t x = x0 + pairs; x < x1; ++x) px::to_bgra(luma[x], u[x / 2], v[x / 2], o + 4 * x);
  }
  return true;
}

bool nv12_to_bgra(std::span<const uint8_t> nv12, size_t width, size_t height, std::span<uint8_t> out) {
  if (!HAS_AVX2) return nv12_to_bgra_scalar(nv12, width, height, out);
  if (!nv12_fits(nv12.size(), width, height, out.size())) return false;
  // bgra_row takes an even width and converts whole pixel pairs only, finishing the leftover pairs
  // itself without vectors.
  const size_t even = width & ~size_t{1};
  const uint8_t* chroma = nv12.data() + width * height;
  for (size_t y = 0; y < height && even > 0; ++y)
    px::avx2::bgra_row(nv12.data() + y * width, chroma + (y / 2) * width, even, out.data() + 4 * y * width);
  return true;
}

}  // namespace tav_engine::win
