/*
 * Draws the icon by sampling the centre of each output pixel in a fixed 256-unit drawing space.
 * Each sample is tested against the shapes in order: the lime dot, then the rounded square, then
 * the screen outline with its stand and base. Because each test is a plain yes or no with no
 * blending, every pixel gets exactly one of four solid colours.
 */
#include "shell/icon.h"

#include <algorithm>
#include <cmath>

namespace tav::shell {
namespace {

// The drawing in units of a 256-pixel square; each pixel takes the colour at its centre.
constexpr double kMargin = 8, kRadius = 52;  // the blue square
constexpr double kScreenL = 60, kScreenT = 62, kScreenR = 196, kScreenB = 150, kStroke = 14;
constexpr double kStandT = 150, kStandB = 176, kStandHalf = 10;  // the screen's foot
constexpr double kBaseT = 176, kBaseB = 190, kBaseHalf = 40;
constexpr double kDotX = 192, kDotY = 150, kDotR = 28;

struct Rgba {
  uint8_t r, g, b, a;
};
constexpr Rgba kClear{0, 0, 0, 0}, kBlue{0x23, 0x50, 0xF5, 255}, kWhite{255, 255, 255, 255},
    kLime{0xC8, 0xF5, 0x3A, 255};

bool in_rounded_square(double x, double y) {
  const double lo = kMargin, hi = 256 - kMargin;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  // Clamping finds the nearest point of the square shrunk inward by the radius; only points in the
  // corner regions lie farther than kRadius from it, and that is what rounds the corners.
  const double cx = std::clamp(x, lo + kRadius, hi - kRadius), cy = std::clamp(y, lo + kRadius, hi - kRadius);
  return std::hypot(x - cx, y - cy) <= kRadius;
}

bool in_rect(double x, double y, double l, double t, double r, double b) {
  // The edges are half-open, so the stand, which ends at 176, and the base, which starts at 176,
  // never both claim the same sample.
  return x >= l && x < r && y >= t && y < b;
}

bool in_screen_outline(double x, double y) {
  const bool outer = in_rect(x, y, kScreenL, kScreenT, kScreenR, kScreenB);
  const bool inner =
      in_rect(x, y, kScreenL + kStroke, kScreenT + kStroke, kScreenR - kStroke, kScreenB - kStroke);
  const double mid = (kScreenL + kScreenR) / 2;
  return (outer && !inner) || in_rect(x, y, mid - kStandHalf, kStandT, mid + kStandHalf, kStandB) ||
         in_rect(x, y, mid - kBaseHalf, kBaseT, mid + kBaseHalf, kBaseB);
}

Rgba colour_at(double x, double y) {
  // The dot is tested first, so it paints over both the white outline and the blue where they
  // overlap.
  if (std::hypot(x - kDotX, y - kDotY) <= kDotR) return kLime;
  if (!in_rounded_square(x, y)) return kClear;
  return in_screen_outline(x, y) ? kWhite : kBlue;
}

}  // namespace

std::vector<uint8_t> draw_icon(int size) {
  std::vector<uint8_t> out;
  // A size of zero or less gives an empty buffer rather than a division by zero below.
  if (size <= 0) return out;
  out.reserve(static_cast<size_t>(size) * size * 4);
  // For size 32 the unit is 8, so column 0 samples x = 4, which lies outside the 8-unit margin and
  // comes out transparent.
  const double unit = 256.0 / size;
  for (int row = 0; row < size; ++row)
    for (int col = 0; col < size; ++col) {
      const Rgba c = colour_at((col + 0.5) * unit, (row + 0.5) * unit);
      out.insert(out.end(), {c.r, c.g, c.b, c.a});
    }
  return out;
}

}  // namespace tav::shell
