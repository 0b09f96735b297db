/*
 * Draws the icon at three sizes as RGBA bytes and checks that the pixels use exactly the four
 * allowed values, clear or one of three opaque colours, so no blended edge pixels appear at any
 * size.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "shell/icon.h"

namespace {

TEST(Icon, OnlyTheFourColoursFullyOpaqueOrClearAtEverySize) {
  using Px = std::tuple<int, int, int, int>;
  const std::set<Px> allowed = {
      {0, 0, 0, 0}, {0x23, 0x50, 0xF5, 255}, {255, 255, 255, 255}, {0xC8, 0xF5, 0x3A, 255}};
  for (int size : {256, 32, 22}) {
    const auto px = tav::shell::draw_icon(size);
    ASSERT_EQ(px.size(), static_cast<size_t>(size) * size * 4);
    std::set<Px> used;
    for (size_t i = 0; i < px.size(); i += 4) used.insert({px[i], px[i + 1], px[i + 2], px[i + 3]});
    EXPECT_EQ(used, allowed) << size;  // every colour is there, and no other
    // Pixels are row-major with four bytes each, so (x, y) starts at byte (y * size + x) * 4.
    auto at = [&](int x, int y) {
      const size_t i = (static_cast<size_t>(y) * size + x) * 4;
      return Px{px[i], px[i + 1], px[i + 2], px[i + 3]};
    };
    EXPECT_EQ(at(0, 0), Px(0, 0, 0, 0)) << "a rounded corner is clear";
    EXPECT_EQ(at(size / 2, size * 2 / 5), Px(0x23, 0x50, 0xF5, 255)) << "inside the screen outline";
    EXPECT_EQ(at(size * 3 / 4, size * 3 / 5), Px(0xC8, 0xF5, 0x3A, 255)) << "the dot at the lower right";
  }
}

}  // namespace
