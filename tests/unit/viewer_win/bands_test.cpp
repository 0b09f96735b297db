// Which rows the viewer converts and draws again: the bands where two pictures differ, the rows
// each upload buffer lacks, and the window rows a changed band reaches through smooth scaling.
#include "bands.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tav_engine::viewer_win;
using namespace tav_engine::viewer_win::detail;

namespace {

constexpr uint64_t kW = 64, kH = 48;

std::vector<uint8_t> picture() {
  std::vector<uint8_t> p(kW * kH * 3 / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

}  // namespace

TEST(ViewerBands, RowsWhereTwoPicturesDiffer) {
  const uint64_t luma = kW * kH, chroma = kW * kH / 4;
  struct Case {
    const char* what;
    std::vector<size_t> bytes;  // bytes changed
    Bands want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one luma byte", {5 * kW + 63}, {{5, 6}}},
      {"first and last luma row", {0, (kH - 1) * kW}, {{0, 1}, {kH - 1, kH}}},
      {"a Cb byte stands for two luma rows", {luma + 3 * (kW / 2) + 1}, {{6, 8}}},
      {"a Cr byte too", {luma + chroma + 23 * (kW / 2)}, {{46, 48}}},
      {"rows close together are one band", {2 * kW, (3 + kBandGap) * kW}, {{2, 4 + kBandGap}}},
      {"farther apart, two", {2 * kW, (4 + kBandGap) * kW}, {{2, 3}, {4 + kBandGap, 5 + kBandGap}}},
  };
  const auto before = picture();
  for (const auto& c : cases) {
    auto after = before;
    for (size_t b : c.bytes) after[b] ^= 1;
    EXPECT_EQ(changed_rows(before, after, kW, kH), c.want) << c.what;
  }
  // Buffers too small for the sides: everything counts as changed.
  const std::vector<uint8_t> short_one(before.begin(), before.end() - 1);
  EXPECT_EQ(changed_rows(before, short_one, kW, kH), (Bands{{0, kH}}));
  EXPECT_EQ(changed_rows(short_one, before, kW, kH), (Bands{{0, kH}}));
}

TEST(ViewerBands, EachBufferGetsEveryRowChangedSinceItWasWritten) {
  StaleRows stale(2, kH);
  EXPECT_EQ(stale.take(0), (Bands{{0, kH}}));  // new buffers lack everything
  stale.changed({{10, 20}});
  EXPECT_EQ(stale.take(1), (Bands{{0, kH}}));
  stale.changed({{30, 32}});
  // Buffer 0 missed both changes, buffer 1 only the second.
  EXPECT_EQ(stale.take(0), (Bands{{10, 20}, {30, 32}}));
  EXPECT_EQ(stale.take(1), (Bands{{30, 32}}));
  EXPECT_EQ(stale.take(1), Bands{});
  stale.changed({{40, 100}});  // clipped to the picture
  EXPECT_EQ(stale.take(0), (Bands{{40, kH}}));
  EXPECT_EQ(stale.take(7), Bands{});
}

// Every window row whose smoothly scaled sample reads a changed picture row is drawn again.
TEST(ViewerBands, WindowRowsCoverEverySampleOfTheChangedRows) {
  struct Case {
    uint64_t pic_h;
    Rect dest;
    RowBand band;
  } cases[] = {
      {1080, {0, 0, 1632, 918}, {0, 216}},      // shrunk, the top
      {1080, {0, 0, 1632, 918}, {479, 601}},    // shrunk, the middle
      {1080, {0, 0, 1632, 918}, {1079, 1080}},  // shrunk, the last row
      {360, {96, 54, 1088, 612}, {100, 110}},   // enlarged
      {360, {0, 0, 640, 360}, {7, 8}},          // 1:1
      {720, {0, 40, 300, 169}, {300, 302}},     // shrunk a lot
  };
  for (const auto& c : cases) {
    const auto [first, end] = dest_rows(c.band, c.pic_h, c.dest);
    EXPECT_GE(first, 0);
    EXPECT_LE(end, c.dest.h);
    const double scale = static_cast<double>(c.pic_h) / static_cast<double>(c.dest.h);
    for (int64_t j = 0; j < c.dest.h; ++j) {
      const double y = (static_cast<double>(j) + 0.5) * scale - 0.5;
      const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(std::floor(y)), 0, c.pic_h - 1);
      const int64_t b = std::clamp<int64_t>(a + 1, 0, c.pic_h - 1);
      const bool reads = (a >= int64_t(c.band.first) && a < int64_t(c.band.end)) ||
                         (b >= int64_t(c.band.first) && b < int64_t(c.band.end));
      if (reads) {
        EXPECT_TRUE(j >= first && j < end) << c.pic_h << " → " << c.dest.h << ", row " << j;
      }
    }
    // And not much more than those rows.
    EXPECT_LE(end - first, static_cast<int64_t>(std::ceil((c.band.end - c.band.first + 4) / scale)) + 4);
  }
  // Several bands: overlapping window ranges are joined, order kept.
  const Rect dest{0, 0, 640, 360};
  EXPECT_EQ(dest_rows(Bands{{10, 20}, {21, 30}, {100, 101}}, 360, dest),
            (std::vector<std::pair<int64_t, int64_t>>{{8, 32}, {98, 103}}));
  EXPECT_TRUE(dest_rows(Bands{}, 360, dest).empty());
}
