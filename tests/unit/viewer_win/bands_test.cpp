// Which rows the viewer converts and draws again: the bands where two pictures differ, the rows
// each upload buffer lacks, and the window rows a changed band reaches through smooth scaling.
#include "bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tav_engine::viewer_win;
using namespace tav_engine::viewer_win::detail;

namespace {

constexpr uint64_t kW = 256, kH = 48;  // rows of several blocks

std::vector<uint8_t> picture() {
  std::vector<uint8_t> p(kW * kH * 3 / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

}  // namespace

TEST(ViewerBands, WhereTwoPicturesDiffer) {
  const uint64_t luma = kW * kH, chroma = kW * kH / 4;
  struct Case {
    const char* what;
    std::vector<size_t> bytes;  // bytes changed
    Areas want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one luma byte, odd column: its pixel pair", {5 * kW + 63}, {{{5, 6}, 62, 64}}},
      {"first and last luma row", {0, (kH - 1) * kW + 9}, {{{0, 1}, 0, 2}, {{kH - 1, kH}, 8, 10}}},
      {"a Cb byte stands for two luma rows and a pixel pair", {luma + 3 * (kW / 2) + 1}, {{{6, 8}, 2, 4}}},
      {"a Cr byte too", {luma + chroma + 23 * (kW / 2)}, {{{46, 48}, 0, 2}}},
      {"inside a row's fourth block", {7 * kW + 200}, {{{7, 8}, 200, 202}}},
      {"two blocks apart in one row", {7 * kW + 70, 7 * kW + 190}, {{{7, 8}, 70, 192}}},
      {"the columns of a band span all its rows' changes",
       {10 * kW + 4, 12 * kW + 40, 11 * kW + 20},
       {{{10, 13}, 4, 42}}},
      {"rows close together are one area",
       {2 * kW + 1, (3 + kBandGap) * kW + 30},
       {{{2, 4 + kBandGap}, 0, 32}}},
      {"farther apart, two",
       {2 * kW + 1, (4 + kBandGap) * kW + 30},
       {{{2, 3}, 0, 2}, {{4 + kBandGap, 5 + kBandGap}, 30, 32}}},
  };
  const auto before = picture();
  for (const auto& c : cases) {
    auto after = before;
    for (size_t b : c.bytes) after[b] ^= 1;
    EXPECT_EQ(changed_areas(before, after, kW, kH), c.want) << c.what;
  }
  // Buffers too small for the sides: everything counts as changed.
  const std::vector<uint8_t> short_one(before.begin(), before.end() - 1);
  const Areas whole = {{{0, kH}, 0, kW}};
  EXPECT_EQ(changed_areas(before, short_one, kW, kH), whole);
  EXPECT_EQ(changed_areas(short_one, before, kW, kH), whole);
}

TEST(ViewerBands, EachBufferGetsEveryPixelChangedSinceItWasWritten) {
  StaleAreas stale(2, kW, kH);
  const Areas whole = {{{0, kH}, 0, kW}};
  EXPECT_EQ(stale.take(0), whole);  // new buffers lack everything
  stale.changed({{{10, 20}, 4, 8}});
  EXPECT_EQ(stale.take(1), whole);
  stale.changed({{{18, 22}, 40, 44}});
  // Buffer 0 missed both changes (one area, as their rows touch; its columns span both), buffer 1
  // only the second.
  EXPECT_EQ(stale.take(0), (Areas{{{10, 22}, 4, 44}}));
  EXPECT_EQ(stale.take(1), (Areas{{{18, 22}, 40, 44}}));
  EXPECT_EQ(stale.take(1), Areas{});
  stale.changed({{{40, 100}, 60, kW + 10}});  // clipped to the picture
  EXPECT_EQ(stale.take(0), (Areas{{{40, kH}, 60, kW}}));
  EXPECT_EQ(stale.take(7), Areas{});
}

// Every window pixel whose smoothly scaled sample reads a changed picture pixel is drawn again.
TEST(ViewerBands, WindowPixelsCoverEverySampleOfTheChangedOnes) {
  struct Case {
    uint64_t pic;
    int64_t dest;
    uint64_t first, end;
  } cases[] = {
      {1080, 918, 0, 216},      // shrunk, the start
      {1080, 918, 479, 601},    // shrunk, the middle
      {1080, 918, 1079, 1080},  // shrunk, the last pixel
      {360, 612, 100, 110},     // enlarged
      {360, 360, 7, 8},         // 1:1
      {720, 169, 300, 302},     // shrunk a lot
  };
  for (const auto& c : cases) {
    const auto [first, end] = dest_span(c.first, c.end, c.pic, c.dest);
    EXPECT_GE(first, 0);
    EXPECT_LE(end, c.dest);
    const double scale = static_cast<double>(c.pic) / static_cast<double>(c.dest);
    for (int64_t j = 0; j < c.dest; ++j) {
      const double y = (static_cast<double>(j) + 0.5) * scale - 0.5;
      const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(std::floor(y)), 0, c.pic - 1);
      const int64_t b = std::clamp<int64_t>(a + 1, 0, c.pic - 1);
      const bool reads =
          (a >= int64_t(c.first) && a < int64_t(c.end)) || (b >= int64_t(c.first) && b < int64_t(c.end));
      if (reads) {
        EXPECT_TRUE(j >= first && j < end) << c.pic << " → " << c.dest << ", pixel " << j;
      }
    }
    // And not much more than those pixels.
    EXPECT_LE(end - first, static_cast<int64_t>(std::ceil((c.end - c.first + 4) / scale)) + 4);
  }
  // Areas: window rectangles relative to the picture's place; those whose rows overlap are one.
  const Rect dest{50, 20, 640, 360};
  EXPECT_EQ(dest_areas(Areas{{{10, 20}, 0, 2}, {{21, 30}, 100, 104}, {{100, 101}, 638, 640}}, 640, 360, dest),
            (std::vector<Rect>{{0, 8, 106, 24}, {636, 98, 4, 5}}));
  EXPECT_TRUE(dest_areas(Areas{}, 640, 360, dest).empty());
}
