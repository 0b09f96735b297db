/*
 * Window geometry for the viewer. It covers the first client size, centring in the work area, and
 * the picture's place in the client, either fitted or at native size panned by the pointer. It
 * also gives the black bands around the picture and maps a window coordinate to 0..65535 across
 * it. Doubles are used, with NaN and out-of-range results saturated to the 32-bit range.
 */
#include "tav_engine/viewer_win/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tav_engine::viewer_win {
namespace {

// To the nearest integer, halves away from zero, saturating to the 32-bit range.
int64_t round32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  return static_cast<int64_t>(std::clamp(r, double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

// Truncates toward zero; NaN and non-positive values give 0, values at or beyond INT32_MAX give
// INT32_MAX.
int64_t trunc_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= double{std::numeric_limits<int32_t>::max()}) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

Size first_client_size(int64_t work_w, int64_t work_h, uint64_t pic_w, uint64_t pic_h) {
  double w = static_cast<double>(std::max<uint64_t>(pic_w, 1));
  double h = static_cast<double>(std::max<uint64_t>(pic_h, 1));
  // Scales the picture to 85% of the work area, keeping its aspect ratio. A 1920x1080 work area
  // and a 1280x720 picture give s = 1.275 and a 1632x918 client.
  double s = std::min(work_w * 0.85 / w, work_h * 0.85 / h);
  return {trunc_saturating(w * s), trunc_saturating(h * s)};
}

Rect centred(const Rect& work, Size outer) {
  // An outer size larger than the work area gives negative offsets, so it overhangs both sides
  // equally.
  return {work.x + (work.w - outer.w) / 2, work.y + (work.h - outer.h) / 2, outer.w, outer.h};
}

Rect place_picture(int64_t cw, int64_t ch, uint64_t pic_w, uint64_t pic_h, bool native, double pointer_x,
                   double pointer_y) {
  double cwd = static_cast<double>(std::max<int64_t>(cw, 1));
  double chd = static_cast<double>(std::max<int64_t>(ch, 1));
  double pw = static_cast<double>(std::max<uint64_t>(pic_w, 1));
  double ph = static_cast<double>(std::max<uint64_t>(pic_h, 1));
  double x, y, dw, dh;
  if (native) {
    auto pan = [](double client, double pic, double pointer) {
      // A smaller picture is centred. A larger one shifts by the pointer's fraction of its
      // overhang: client 800, picture 1000 and pointer 0.5 give x = -100.
      if (client >= pic) return (client - pic) * 0.5;
      return -(pic - client) * std::clamp(std::isnan(pointer) ? 0.0 : pointer, 0.0, 1.0);
    };
    dw = pw;
    dh = ph;
    x = pan(cwd, pw, pointer_x);
    y = pan(chd, ph, pointer_y);
  } else {
    // Fit by the tighter side: client 800x600 and picture 1920x1080 give f ≈ 0.417, a 800x450
    // picture and y = 75.
    double f = std::min(cwd / pw, chd / ph);
    dw = pw * f;
    dh = ph * f;
    x = (cwd - dw) * 0.5;
    y = (chd - dh) * 0.5;
  }
  return {round32(x), round32(y), round32(dw), round32(dh)};
}

std::vector<Rect> black_bands(int64_t cw, int64_t ch, const Rect& d) {
  std::vector<Rect> out;
  if (d.y > 0) out.push_back({0, 0, cw, d.y});
  if (d.y + d.h < ch) out.push_back({0, d.y + d.h, cw, ch - (d.y + d.h)});
  // Side bands span only the rows the picture covers inside the client, so they never overlap the
  // top and bottom bands.
  int64_t top = std::max<int64_t>(d.y, 0), bottom = std::min(ch, d.y + d.h);
  if (bottom > top) {
    if (d.x > 0) out.push_back({0, top, d.x, bottom - top});
    if (d.x + d.w < cw) out.push_back({d.x + d.w, top, cw - (d.x + d.w), bottom - top});
  }
  return out;
}

uint16_t normalise(int64_t p, int64_t start, int64_t size) {
  // The divisor is at least 1, so a one-pixel side does not divide by zero. The first pixel maps
  // to 0 and the last to 65535; with size 101, offset 50 gives 32768.
  double n = static_cast<double>(p - start) / static_cast<double>(std::max<int64_t>(size - 1, 1));
  return static_cast<uint16_t>(std::lround(std::clamp(n, 0.0, 1.0) * 65535.0));
}

}  // namespace tav_engine::viewer_win
