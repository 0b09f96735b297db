#pragma once
// Synthetic desktop pictures for the media tests and benchmarks: a gradient background, rows of
// glyph-like blocks standing for text, and a window that moves with the frame number.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tav_test {

// With `busy`, the window shows fresh noise on every frame (video playing in it).
inline std::vector<uint8_t> desktop_bgra(size_t w, size_t h, int frame, bool busy = false) {
  std::vector<uint8_t> p(4 * w * h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      uint8_t* q = &p[4 * (y * w + x)];
      q[0] = static_cast<uint8_t>(180 + 60 * x / w);
      q[1] = static_cast<uint8_t>(120 + 80 * y / h);
      q[2] = 60;
      q[3] = 255;
    }
  }
  // "Text": dark 6 x 10 glyph blocks with gaps, the same on every frame.
  std::mt19937 rng(5);
  for (size_t ty = 8; ty + 12 < h; ty += 16) {
    for (size_t tx = 8; tx + 8 < w * 2 / 3; tx += 8) {
      const uint32_t bits = rng();
      if (bits % 7 == 0) continue;
      for (size_t y = 0; y < 10; ++y)
        for (size_t x = 0; x < 6; ++x)
          if ((bits >> ((y * 6 + x) % 31)) & 1) {
            uint8_t* q = &p[4 * ((ty + y) * w + tx + x)];
            q[0] = q[1] = q[2] = 20;
          }
    }
  }
  // A window moving diagonally.
  const size_t ww = std::max<size_t>(w / 4, 2), wh = std::max<size_t>(h / 4, 2);
  const size_t x0 = (static_cast<size_t>(frame) * 12) % (w - ww + 1);
  const size_t y0 = (static_cast<size_t>(frame) * 8) % (h - wh + 1);
  std::mt19937 noise(static_cast<uint32_t>(frame));
  for (size_t y = y0; y < y0 + wh; ++y)
    for (size_t x = x0; x < x0 + ww; ++x) {
      uint8_t* q = &p[4 * (y * w + x)];
      const bool bar = y < y0 + wh / 8;
      if (busy && !bar) {
        const uint32_t r = noise();
        q[0] = static_cast<uint8_t>(r);
        q[1] = static_cast<uint8_t>(r >> 8);
        q[2] = static_cast<uint8_t>(r >> 16);
        continue;
      }
      q[0] = bar ? 200 : static_cast<uint8_t>(240 - (x - x0) % 32);
      q[1] = bar ? 90 : 240;
      q[2] = bar ? 30 : static_cast<uint8_t>(240 - (y - y0) % 24);
    }
  return p;
}

// The planar form (as the decoder hands pictures over) of a tight NV12 picture of even sides.
inline std::vector<uint8_t> nv12_to_planar(const std::vector<uint8_t>& nv12, size_t w, size_t h) {
  std::vector<uint8_t> p(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(w * h));
  p.resize(w * h * 3 / 2);
  for (size_t k = 0; k < w * h / 4; ++k) {
    p[w * h + k] = nv12[w * h + 2 * k];
    p[w * h + w * h / 4 + k] = nv12[w * h + 2 * k + 1];
  }
  return p;
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace tav_test
