#include "bands.h"

#include <algorithm>
#include <cstring>

namespace tav_engine::viewer_win::detail {

RowBand RowBand::joined(RowBand o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  return {std::min(first, o.first), std::max(end, o.end)};
}

namespace {

// Runs of set flags, top to bottom, joined across gaps of at most `gap` rows.
Bands runs(const std::vector<bool>& rows, uint64_t gap) {
  Bands out;
  for (uint64_t r = 0; r < rows.size(); ++r) {
    if (!rows[r]) continue;
    if (!out.empty() && r <= out.back().end + gap)
      out.back().end = r + 1;
    else
      out.push_back({r, r + 1});
  }
  return out;
}

}  // namespace

Bands changed_rows(std::span<const uint8_t> before, std::span<const uint8_t> after, uint64_t w, uint64_t h) {
  const uint64_t luma = w * h, chroma = (w / 2) * (h / 2);
  if (w % 2 != 0 || h % 2 != 0 || before.size() < luma + 2 * chroma || after.size() < luma + 2 * chroma)
    return h > 0 ? Bands{{0, h}} : Bands{};
  std::vector<bool> rows(h);
  for (uint64_t r = 0; r < h; ++r) rows[r] = std::memcmp(&before[r * w], &after[r * w], w) != 0;
  const uint64_t cw = w / 2;
  for (uint64_t c = 0; c < h / 2; ++c) {
    const uint64_t u = luma + c * cw, v = u + chroma;
    if (std::memcmp(&before[u], &after[u], cw) != 0 || std::memcmp(&before[v], &after[v], cw) != 0)
      rows[2 * c] = rows[2 * c + 1] = true;
  }
  return runs(rows, kBandGap);
}

void StaleRows::changed(const Bands& bands) {
  for (auto& rows : stale_)
    for (const RowBand& b : bands)
      for (uint64_t r = b.first; r < std::min<uint64_t>(b.end, rows.size()); ++r) rows[r] = true;
}

Bands StaleRows::take(size_t b) {
  if (b >= stale_.size()) return {};
  Bands out = runs(stale_[b], 0);
  stale_[b].assign(stale_[b].size(), false);
  return out;
}

std::pair<int64_t, int64_t> dest_rows(RowBand band, uint64_t pic_h, const Rect& dest) {
  if (band.empty() || pic_h == 0 || dest.h <= 0) return {0, 0};
  const uint64_t dh = static_cast<uint64_t>(dest.h);
  const uint64_t a = std::min(band.first, pic_h), b = std::min(band.end, pic_h);
  // One source row more on either side for the filter, one window row more for rounding.
  const int64_t first = static_cast<int64_t>((a > 0 ? a - 1 : 0) * dh / pic_h) - 1;
  const int64_t end = static_cast<int64_t>(((b + 1) * dh + pic_h - 1) / pic_h) + 1;
  return {std::clamp<int64_t>(first, 0, dest.h), std::clamp<int64_t>(end, 0, dest.h)};
}

std::vector<std::pair<int64_t, int64_t>> dest_rows(const Bands& bands, uint64_t pic_h, const Rect& dest) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const RowBand& b : bands) {
    const auto [first, end] = dest_rows(b, pic_h, dest);
    if (end <= first) continue;
    if (!out.empty() && first <= out.back().second)
      out.back().second = std::max(out.back().second, end);
    else
      out.emplace_back(first, end);
  }
  return out;
}

}  // namespace tav_engine::viewer_win::detail
