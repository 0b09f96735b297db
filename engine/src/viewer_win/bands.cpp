#include "bands.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace tav_engine::viewer_win::detail {
namespace {

using Span = std::pair<uint64_t, uint64_t>;  // [first, end); empty when end <= first

Span hull(Span a, Span b) {
  if (b.second <= b.first) return a;
  if (a.second <= a.first) return b;
  return {std::min(a.first, b.first), std::max(a.second, b.second)};
}

// The columns [first, end) of a row of `n` bytes where two rows differ, scaled by `unit`
// (2 for a chroma row); empty when they are equal. Whole blocks are compared first from either
// end, as a byte loop over a long unchanged stretch would cost more than the drawing it saves.
Span differing(const uint8_t* a, const uint8_t* b, uint64_t n, uint64_t unit) {
  constexpr uint64_t kBlock = 64;
  uint64_t first = 0;
  while (first + kBlock <= n && std::memcmp(a + first, b + first, kBlock) == 0) first += kBlock;
  while (first < n && a[first] == b[first]) ++first;
  if (first == n) return {0, 0};
  uint64_t end = n;
  while (end >= first + 1 + kBlock && std::memcmp(a + end - kBlock, b + end - kBlock, kBlock) == 0)
    end -= kBlock;
  while (end > first + 1 && a[end - 1] == b[end - 1]) --end;
  return {first * unit, end * unit};
}

// Rows with columns, top to bottom, as areas: rows closer than `gap` joined, columns widened to
// pixel pairs.
Areas areas_of(const std::vector<Span>& rows, uint64_t gap, uint64_t w) {
  Areas out;
  for (uint64_t r = 0; r < rows.size(); ++r) {
    const Span c = rows[r];
    if (c.second <= c.first) continue;
    if (!out.empty() && r <= out.back().rows.end + gap) {
      Area& a = out.back();
      a.rows.end = r + 1;
      std::tie(a.left, a.right) = hull({a.left, a.right}, c);
    } else {
      out.push_back({{r, r + 1}, c.first, c.second});
    }
  }
  for (Area& a : out) {
    a.left &= ~uint64_t{1};
    a.right = std::min(w, (a.right + 1) & ~uint64_t{1});
  }
  return out;
}

}  // namespace

Areas changed_areas(std::span<const uint8_t> before, std::span<const uint8_t> after, uint64_t w, uint64_t h) {
  const uint64_t luma = w * h, chroma = (w / 2) * (h / 2);
  if (w % 2 != 0 || h % 2 != 0 || before.size() < luma + 2 * chroma || after.size() < luma + 2 * chroma)
    return w > 0 && h > 0 ? Areas{{{0, h}, 0, w}} : Areas{};
  std::vector<Span> rows(h);
  for (uint64_t r = 0; r < h; ++r) rows[r] = differing(&before[r * w], &after[r * w], w, 1);
  const uint64_t cw = w / 2;
  for (uint64_t c = 0; c < h / 2; ++c) {
    const uint64_t u = luma + c * cw, v = u + chroma;
    const Span s = hull(differing(&before[u], &after[u], cw, 2), differing(&before[v], &after[v], cw, 2));
    rows[2 * c] = hull(rows[2 * c], s);
    rows[2 * c + 1] = hull(rows[2 * c + 1], s);
  }
  return areas_of(rows, kBandGap, w);
}

void StaleAreas::changed(const Areas& areas) {
  for (auto& rows : stale_)
    for (const Area& a : areas)
      for (uint64_t r = a.rows.first; r < std::min<uint64_t>(a.rows.end, rows.size()); ++r)
        rows[r] = hull(rows[r], {std::min(a.left, w_), std::min(a.right, w_)});
}

Areas StaleAreas::take(size_t b) {
  if (b >= stale_.size()) return {};
  Areas out = areas_of(stale_[b], 0, w_);
  stale_[b].assign(stale_[b].size(), {0, 0});
  return out;
}

std::pair<int64_t, int64_t> dest_span(uint64_t first, uint64_t end, uint64_t pic, int64_t dest) {
  if (end <= first || pic == 0 || dest <= 0) return {0, 0};
  const uint64_t d = static_cast<uint64_t>(dest);
  const uint64_t a = std::min(first, pic), b = std::min(end, pic);
  // One picture pixel more on either side for the filter, one window pixel more for rounding.
  const int64_t lo = static_cast<int64_t>((a > 0 ? a - 1 : 0) * d / pic) - 1;
  const int64_t hi = static_cast<int64_t>(((b + 1) * d + pic - 1) / pic) + 1;
  return {std::clamp<int64_t>(lo, 0, dest), std::clamp<int64_t>(hi, 0, dest)};
}

std::vector<Rect> dest_areas(const Areas& areas, uint64_t pic_w, uint64_t pic_h, const Rect& dest) {
  std::vector<Rect> out;
  for (const Area& a : areas) {
    const auto [y0, y1] = dest_span(a.rows.first, a.rows.end, pic_h, dest.h);
    const auto [x0, x1] = dest_span(a.left, a.right, pic_w, dest.w);
    if (y1 <= y0 || x1 <= x0) continue;
    if (!out.empty() && y0 <= out.back().y + out.back().h) {
      Rect& o = out.back();
      const int64_t left = std::min(o.x, x0), right = std::max(o.x + o.w, x1);
      const int64_t bottom = std::max(o.y + o.h, y1);
      o = {left, o.y, right - left, bottom - o.y};
    } else {
      out.push_back({x0, y0, x1 - x0, y1 - y0});
    }
  }
  return out;
}

}  // namespace tav_engine::viewer_win::detail
