#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "pictures.h"
#include "tav_engine/win/convert.h"

namespace {

using namespace tav_engine::win;
using Bytes = std::vector<uint8_t>;
using Convert = bool (*)(std::span<const uint8_t>, size_t, size_t, size_t, size_t, size_t, std::span<uint8_t>,
                         size_t, size_t);

using ToBgra = bool (*)(std::span<const uint8_t>, size_t, size_t, std::span<uint8_t>);

struct Impl {
  const char* name;
  Convert to_nv12;
  ToBgra to_bgra;
  ToBgra planar_to_bgra;
};
const Impl IMPLS[] = {{"scalar", bgra_to_nv12_rows_scalar, nv12_to_bgra_scalar, i420_to_bgra_scalar},
                      {"dispatched", bgra_to_nv12_rows, nv12_to_bgra, i420_to_bgra}};

Bytes solid(size_t w, size_t h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes p(4 * w * h);
  for (size_t i = 0; i < w * h; ++i) {
    p[4 * i] = b;
    p[4 * i + 1] = g;
    p[4 * i + 2] = r;
    p[4 * i + 3] = 0x5A;
  }
  return p;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes convert(Convert f, const Bytes& src, size_t sw, size_t sh, size_t dw, size_t dh) {
  Bytes dst(dw * dh * 3 / 2, 0);
  EXPECT_TRUE(f(src, 4 * sw, sw, sh, dw, dh, dst, 0, dh));
  return dst;
}

TEST(Pixels, ColourTable) {
  struct Case {
    uint8_t r, g, b, y, cb, cr;
  } cases[] = {
      {255, 255, 255, 235, 127, 128}, {0, 0, 0, 16, 128, 128},  {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 63, 102, 240},      {0, 255, 0, 172, 41, 26}, {0, 0, 255, 32, 240, 118},
  };
  for (const Impl& impl : IMPLS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << impl.name << " rgb " << +c.r << "," << +c.g << "," << +c.b);
      // Wide enough that the vector rows run as well as their tails.
      const size_t w = 70, h = 4;
      const Bytes nv12 = convert(impl.to_nv12, solid(w, h, c.r, c.g, c.b), w, h, w, h);
      for (size_t i = 0; i < w * h; ++i) ASSERT_EQ(nv12[i], c.y);
      for (size_t i = w * h; i < nv12.size(); i += 2) {
        ASSERT_EQ(nv12[i], c.cb);
        ASSERT_EQ(nv12[i + 1], c.cr);
      }
    }
  }
}

TEST(Pixels, Nv12ToBgraTable) {
  struct Case {
    uint8_t y, u, v, b, g, r;
  } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {235, 127, 128, 253, 255, 255}};
  for (const Impl& impl : IMPLS) {
    for (const Case& c : cases) {
      const size_t w = 34, h = 2;  // odd number of pixel pairs: vector rows and tail
      Bytes nv12(w * h, c.y);
      for (size_t i = 0; i < w; i += 2) nv12.insert(nv12.end(), {c.u, c.v});
      Bytes planar(w * h, c.y);
      planar.insert(planar.end(), w / 2, c.u);
      planar.insert(planar.end(), w / 2, c.v);
      for (auto [form, f, in] :
           {std::tuple{"NV12", impl.to_bgra, &nv12}, {"planar", impl.planar_to_bgra, &planar}}) {
        Bytes out(4 * w * h);
        ASSERT_TRUE(f(*in, w, h, out));
        for (size_t i = 0; i < w * h; ++i) {
          ASSERT_EQ(out[4 * i], c.b) << impl.name << " " << form;
          ASSERT_EQ(out[4 * i + 1], c.g);
          ASSERT_EQ(out[4 * i + 2], c.r);
          ASSERT_EQ(out[4 * i + 3], 255);
        }
      }
    }
  }
}

// A scaled conversion equals the same-size conversion of the picture its boxes describe: the
// truncated means of the boxes when shrinking, repeated columns and rows when enlarging.
TEST(Pixels, ScalingEqualsPreparedPicture) {
  std::mt19937 rng(7);
  struct Case {
    size_t sw, sh, dw, dh;
  } cases[] = {{8, 6, 8, 6}, {80, 6, 40, 2}, {6, 4, 10, 8}, {3, 2, 8, 4}};
  for (const Impl& impl : IMPLS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << impl.name << " " << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh);
      const Bytes src = random_bytes(rng, 4 * c.sw * c.sh);
      Bytes prepared(4 * c.dw * c.dh);
      for (size_t y = 0; y < c.dh; ++y) {
        for (size_t x = 0; x < c.dw; ++x) {
          for (size_t k = 0; k < 3; ++k) {
            uint32_t v = 0;
            if (c.dw >= c.sw) {  // enlarging: nearest source pixel below
              v = src[4 * ((y * c.sh / c.dh) * c.sw + x * c.sw / c.dw) + k];
            } else {  // halving here: the mean of a 2 x 2 block (both cases shrink by 2 or 3 exactly)
              const size_t fx = c.sw / c.dw, fy = c.sh / c.dh;
              for (size_t j = 0; j < fy; ++j)
                for (size_t i = 0; i < fx; ++i) v += src[4 * ((y * fy + j) * c.sw + x * fx + i) + k];
              v /= fx * fy;
            }
            prepared[4 * (y * c.dw + x) + k] = static_cast<uint8_t>(v);
          }
        }
      }
      EXPECT_EQ(convert(impl.to_nv12, src, c.sw, c.sh, c.dw, c.dh),
                convert(impl.to_nv12, prepared, c.dw, c.dh, c.dw, c.dh));
    }
  }
}

// A band starting at an odd row begins at the even row before it; a band ending at an odd row
// leaves the chroma of its last even row alone; nothing else is written.
TEST(Pixels, BandWritesOnlyItsRows) {
  std::mt19937 rng(3);
  const size_t w = 40, h = 12;
  const Bytes src = random_bytes(rng, 4 * w * h);
  for (const Impl& impl : IMPLS) {
    const Bytes full = convert(impl.to_nv12, src, w, h, w, h);
    Bytes band(full.size(), 0xAB);
    ASSERT_TRUE(impl.to_nv12(src, 4 * w, w, h, w, h, band, 5, 9));
    for (size_t i = 0; i < band.size(); ++i) {
      const bool luma_row = i < w * h && i / w >= 4 && i / w < 9;
      const bool chroma_row = i >= w * h && ((i - w * h) / w == 2 || (i - w * h) / w == 3);
      ASSERT_EQ(band[i], luma_row || chroma_row ? full[i] : 0xAB) << impl.name << " byte " << i;
    }
  }
}

// A part of a decoded picture converts to exactly the pixels the whole conversion gives there,
// and nothing else is written; a part starting on an odd column starts at its pixel pair.
TEST(Pixels, PlanarAreaWritesOnlyItsPixels) {
  std::mt19937 rng(5);
  const size_t w = 70, h = 10;  // 35 pixel pairs: the vector path's blocks and its tail
  const Bytes planar = random_bytes(rng, w * h * 3 / 2);
  Bytes whole(4 * w * h);
  ASSERT_TRUE(i420_to_bgra_scalar(planar, w, h, whole));
  struct Case {
    size_t left, right, first, end;
    size_t from, to;  // the columns written
  } cases[] = {{0, w, 0, h, 0, w}, {3, 41, 2, 7, 2, 41}, {64, 200, 9, 30, 64, w}, {10, 10, 0, h, 0, 0}};
  for (const auto& c : cases) {
    Bytes part(whole.size(), 0xAB);
    ASSERT_TRUE(i420_to_bgra_area(planar, w, h, part, c.left, c.right, c.first, c.end));
    for (size_t i = 0; i < part.size(); ++i) {
      const size_t x = i / 4 % w, y = i / 4 / w;
      const bool inside = x >= c.from && x < c.to && y >= c.first && y < c.end;
      ASSERT_EQ(part[i], inside ? whole[i] : 0xAB)
          << c.left << ".." << c.right << ", pixel " << x << "," << y;
    }
  }
  Bytes small(4 * w * h - 1);
  EXPECT_FALSE(i420_to_bgra_area(planar, w, h, small, 0, 2, 0, 1));
}

TEST(Pixels, VectorEqualsScalar) {
  if (!vector_pixels_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const size_t sw = 1 + rng() % 200, sh = 1 + rng() % 120;
    const size_t dw = 1 + rng() % 200, dh = 1 + rng() % 120;
    const size_t pitch = 4 * sw + 4 * (rng() % 3);
    const size_t start = rng() % dh, end = start + 1 + rng() % dh;
    SCOPED_TRACE(::testing::Message()
                 << sw << "x" << sh << "->" << dw << "x" << dh << " rows " << start << ".." << end);
    const Bytes src = random_bytes(rng, pitch * sh);
    Bytes a = random_bytes(rng, dw * dh * 3 / 2), b = a;
    ASSERT_TRUE(bgra_to_nv12_rows_scalar(src, pitch, sw, sh, dw, dh, a, start, end));
    ASSERT_TRUE(bgra_to_nv12_rows(src, pitch, sw, sh, dw, dh, b, start, end));
    ASSERT_EQ(a, b);

    const size_t h = dh;
    const Bytes nv12 = random_bytes(rng, dw * h + (h + 1) / 2 * dw);
    Bytes oa = random_bytes(rng, 4 * dw * h), ob = oa;
    ASSERT_TRUE(nv12_to_bgra_scalar(nv12, dw, h, oa));
    ASSERT_TRUE(nv12_to_bgra(nv12, dw, h, ob));
    ASSERT_EQ(oa, ob);

    // Planar, odd sides included: the last column and row take the last chroma sample.
    const Bytes planar = random_bytes(rng, dw * h + 2 * ((dw + 1) / 2) * ((h + 1) / 2));
    Bytes pa = random_bytes(rng, 4 * dw * h), pb = pa;
    ASSERT_TRUE(i420_to_bgra_scalar(planar, dw, h, pa));
    ASSERT_TRUE(i420_to_bgra(planar, dw, h, pb));
    ASSERT_EQ(pa, pb);
  }
}

// Colours give the same luma and chroma on both paths, the extremes of every channel included:
// for red values from 0 to 255 in steps of 15, a two-row picture whose 2 x 2 blocks take every
// green and blue value.
TEST(Pixels, BgraToNv12ColourCube) {
  if (!vector_pixels_available()) GTEST_SKIP() << "no AVX2 on this processor";
  const size_t w = 2 * 256 * 256, h = 2;
  Bytes src(4 * w * h);
  Bytes a(w * h * 3 / 2), b(a.size());
  for (int r = 0; r < 256; r += 15) {
    for (size_t i = 0; i < w; ++i) {
      const size_t block = i / 2;
      for (size_t row = 0; row < h; ++row) {
        uint8_t* q = &src[4 * (row * w + i)];
        q[0] = static_cast<uint8_t>(block);
        q[1] = static_cast<uint8_t>(block >> 8);
        q[2] = static_cast<uint8_t>(r);
        q[3] = static_cast<uint8_t>(i);
      }
    }
    ASSERT_TRUE(bgra_to_nv12_rows_scalar(src, 4 * w, w, h, w, h, a, 0, h));
    ASSERT_TRUE(bgra_to_nv12_rows(src, 4 * w, w, h, w, h, b, 0, h));
    ASSERT_EQ(a, b) << "red " << r;
  }
}

// Every combination of luma and chroma gives the same pixel on both paths.
TEST(Pixels, Nv12ToBgraEveryValue) {
  if (!vector_pixels_available()) GTEST_SKIP() << "no AVX2 on this processor";
  const size_t w = 512, h = 512;  // pair i of chroma row k holds U = i, V = k
  Bytes nv12(w * h * 3 / 2);
  for (size_t k = 0; k < h / 2; ++k)
    for (size_t i = 0; i < w / 2; ++i) {
      nv12[w * h + k * w + 2 * i] = static_cast<uint8_t>(i);
      nv12[w * h + k * w + 2 * i + 1] = static_cast<uint8_t>(k);
    }
  Bytes a(4 * w * h), b(4 * w * h);
  for (int y0 = 0; y0 < 128; ++y0) {  // each pixel pair holds luma y0 and y0 + 128
    for (size_t i = 0; i < w * h; ++i) nv12[i] = static_cast<uint8_t>(y0 + (i % 2) * 128);
    ASSERT_TRUE(nv12_to_bgra_scalar(nv12, w, h, a));
    ASSERT_TRUE(nv12_to_bgra(nv12, w, h, b));
    ASSERT_EQ(a, b) << "luma " << y0;
    // The decoder's planar pictures give the same pixels on both paths.
    const Bytes planar = tav_test::nv12_to_planar(nv12, w, h);
    ASSERT_TRUE(i420_to_bgra(planar, w, h, b));
    ASSERT_EQ(a, b) << "planar, luma " << y0;
    ASSERT_TRUE(i420_to_bgra_scalar(planar, w, h, b));
    ASSERT_EQ(a, b) << "planar scalar, luma " << y0;
  }
}

TEST(Pixels, RefusesBuffersTooSmall) {
  const Bytes src = solid(8, 8, 1, 2, 3);
  struct Case {
    const char* what;
    size_t src_len, pitch, sw, sh, dw, dh, dst_len;
  } cases[] = {
      {"zero width", src.size(), 32, 0, 8, 8, 8, 96},
      {"destination short", src.size(), 32, 8, 8, 8, 8, 95},
      {"source short", src.size() - 1, 32, 8, 8, 8, 8, 96},
      {"pitch beyond source", src.size(), 40, 8, 8, 8, 8, 96},
  };
  for (const Impl& impl : IMPLS) {
    for (const Case& c : cases) {
      Bytes dst(c.dst_len, 0xEE);
      EXPECT_FALSE(impl.to_nv12(std::span(src).first(c.src_len), c.pitch, c.sw, c.sh, c.dw, c.dh, dst, 0, 8))
          << impl.name << " " << c.what;
      EXPECT_EQ(dst, Bytes(c.dst_len, 0xEE));
    }
    Bytes out(4 * 8 * 8, 0xEE);
    EXPECT_FALSE(impl.to_bgra(Bytes(8 * 8 + 3 * 8 + 7), 8, 8, out)) << impl.name;
    EXPECT_FALSE(impl.to_bgra(Bytes(96), 8, 8, std::span(out).first(out.size() - 1))) << impl.name;
    // Planar: 7 x 5 luma and two 4 x 3 chroma planes.
    EXPECT_FALSE(impl.planar_to_bgra(Bytes(35 + 24 - 1), 7, 5, out)) << impl.name;
    EXPECT_FALSE(impl.planar_to_bgra(Bytes(35 + 24), 7, 5, std::span(out).first(4 * 35 - 1))) << impl.name;
    EXPECT_EQ(out, Bytes(4 * 8 * 8, 0xEE)) << impl.name;
    EXPECT_TRUE(impl.planar_to_bgra(Bytes(35 + 24), 7, 5, std::span(out).first(4 * 35))) << impl.name;
  }
}

}  // namespace
