#include "tav_engine/sendpath/width.h"

#include <algorithm>

#include "sat.h"

namespace tav_engine {

using namespace sendpath_detail;

uint64_t start_width(uint64_t max_width, uint64_t max_bitrate) {
  return desired_width(max_bitrate, std::min<uint64_t>(max_width, 1920));
}

uint64_t desired_width(uint64_t budget, uint64_t cap) {
  for (const auto& row : WIDTH_TABLE) {
    if (row.width <= cap && budget >= row.threshold) return row.width;
  }
  return 960;  // a cap below the smallest row
}

WidthBudget width_budget(uint8_t quality, uint64_t target, uint64_t max_width) {
  switch (quality) {
    case 1: {
      std::optional<uint64_t> floor;
      if (target >= 800'000) floor = std::min<uint64_t>(max_width, 1920);
      return {mul_div(target, 3, 1), max_width, floor};
    }
    case 2:
      return {target / 2, std::min<uint64_t>(max_width, 1920), std::nullopt};
    default:
      return {target, max_width, std::nullopt};
  }
}

std::optional<UpStep> next_step_up(uint64_t width, uint64_t cap) {
  if (width < 960) return UpStep{960, 0};
  // Rows from small to large; the up-threshold is 1.25 times the row's threshold.
  for (auto row = WIDTH_TABLE.rbegin() + 1; row != WIDTH_TABLE.rend(); ++row) {
    if (width < row->width && cap >= row->width) return UpStep{row->width, mul_div(row->threshold, 5, 4)};
  }
  return std::nullopt;
}

bool area_change_small(uint64_t source_w, uint64_t from, uint64_t to) {
  // (a / b)² within [0.6, 1.6667], compared exactly in integers: 10·a² ≥ 6·b² and
  // 10000·a² ≤ 16667·b². Widths are clamped far above any real screen so the squares cannot overflow.
  constexpr uint64_t LIMIT = uint64_t{1} << 40;
  const unsigned __int128 a = std::min({source_w, to, LIMIT});
  const unsigned __int128 b = std::min({source_w, from, LIMIT});
  return 10 * a * a >= 6 * b * b && 10'000 * a * a <= 16'667 * b * b;
}

uint64_t quality_width(uint8_t mode, uint64_t width, uint64_t max_width, uint64_t target) {
  switch (mode) {
    case 1:
      return std::max(width, std::min<uint64_t>(max_width, 1920));
    case 2: {
      uint64_t w2 = 960;
      if (max_width >= 1920 && target >= 2'400'000) {
        w2 = 1920;
      } else if (max_width >= 1280) {
        w2 = target < 1'200'000 ? 960 : 1280;
      }
      return std::min(width, w2);
    }
    default:
      return width;
  }
}

}  // namespace tav_engine
