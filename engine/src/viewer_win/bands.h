#pragma once
// Drawing in proportion to what changed: where a decoded picture differs from the one the window
// shows, what each upload buffer still lacks, and which part of the window a changed part covers
// once the picture is scaled into its place.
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
  bool operator==(const RowBand&) const = default;
};

// The picture pixels of `rows` and the columns left <= x < right (both even, as the chroma of a
// pixel pair is shared).
struct Area {
  RowBand rows;
  uint64_t left = 0;
  uint64_t right = 0;
  bool operator==(const Area&) const = default;
};
using Areas = std::vector<Area>;

// Bands closer than this many rows are one area: a request costs more than a few rows.
inline constexpr uint64_t kBandGap = 8;

// Where two tight I420 pictures of w x h (even sides) differ: top to bottom, a band of rows with
// changes (a chroma row stands for its two luma rows; bands apart by at most kBandGap rows are
// joined) and the columns its changes span. The whole picture when either buffer is too small for
// the sides.
Areas changed_areas(std::span<const uint8_t> before, std::span<const uint8_t> after, uint64_t w, uint64_t h);

// What each upload buffer must have written again before it may be drawn from: every buffer lacks
// the pixels changed since it was last written (kept per row as the span of its columns).
class StaleAreas {
 public:
  StaleAreas(size_t buffers, uint64_t w, uint64_t h)
      : w_(w), stale_(buffers, std::vector<std::pair<uint64_t, uint64_t>>(h, {0, w})) {}
  // The picture changed in `areas`.
  void changed(const Areas& areas);
  // What buffer `b` lacks, top to bottom; it is taken to hold it from now on.
  Areas take(size_t b);

 private:
  uint64_t w_;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> stale_;  // per row: columns [first, end)
};

// The window pixels [first, end) along one side to draw again when the picture pixels
// [first, end) of `pic` along it changed, the picture drawn into `dest` pixels with smooth scaling
// (which reads a neighbouring pixel on either side): relative to the start of `dest`, within
// [0, dest).
std::pair<int64_t, int64_t> dest_span(uint64_t first, uint64_t end, uint64_t pic, int64_t dest);
// The window rectangles (relative to dest.x, dest.y) to draw again for changed areas of a
// pic_w x pic_h picture drawn into `dest`; those whose rows overlap are joined.
std::vector<Rect> dest_areas(const Areas& areas, uint64_t pic_w, uint64_t pic_h, const Rect& dest);

}  // namespace tav_engine::viewer_win::detail
