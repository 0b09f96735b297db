#pragma once
// Drawing in proportion to what changed: which rows of a decoded picture differ from the one the
// window shows, which rows each upload buffer still lacks, and which window rows a changed band
// covers once the picture is scaled into its place.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tav_engine/viewer_win/layout.h"

namespace tav_engine::viewer_win::detail {

// The picture rows first <= r < end; empty when end <= first.
struct RowBand {
  uint64_t first = 0;
  uint64_t end = 0;
  bool empty() const { return end <= first; }
  // The smallest band holding both.
  RowBand joined(RowBand o) const;
  bool operator==(const RowBand&) const = default;
};

using Bands = std::vector<RowBand>;

// Bands closer than this many rows are joined: a request costs more than a few rows.
inline constexpr uint64_t kBandGap = 8;

// The bands of luma rows where two tight I420 pictures of w x h (even sides) differ, top to
// bottom, apart by more than kBandGap rows; a chroma row stands for its two luma rows. The whole
// picture when either buffer is too small for the sides.
Bands changed_rows(std::span<const uint8_t> before, std::span<const uint8_t> after, uint64_t w, uint64_t h);

// The rows each upload buffer must have written again before it may be drawn from: every buffer
// lacks the rows changed since it was last written.
class StaleRows {
 public:
  StaleRows(size_t buffers, uint64_t h) : stale_(buffers, std::vector<bool>(h, true)) {}
  // The picture changed in `bands`.
  void changed(const Bands& bands);
  // The rows buffer `b` lacks, as bands; it is taken to hold them from now on.
  Bands take(size_t b);

 private:
  std::vector<std::vector<bool>> stale_;
};

// The window rows [first, end) to draw again when the rows `band` of a picture of `pic_h` rows
// changed, the picture drawn into `dest` with smooth scaling (which reads a neighbouring row on
// either side): relative to dest.y, within [0, dest.h).
std::pair<int64_t, int64_t> dest_rows(RowBand band, uint64_t pic_h, const Rect& dest);
// The same for several bands: the window row ranges, top to bottom, overlapping ones joined.
std::vector<std::pair<int64_t, int64_t>> dest_rows(const Bands& bands, uint64_t pic_h, const Rect& dest);

}  // namespace tav_engine::viewer_win::detail
