#pragma once
// The encode widths the rate controller moves between, and the bit rates each needs.
#include <array>
#include <cstdint>
#include <optional>

namespace tav_engine {

struct WidthRow {
  uint64_t width;
  uint64_t threshold;  // bit/s at which this width is worth encoding
};

// Largest width first.
inline constexpr std::array<WidthRow, 5> WIDTH_TABLE{{
    {3840, 8'000'000},
    {2560, 4'500'000},
    {1920, 1'200'000},
    {1280, 600'000},
    {960, 0},
}};

// The width a session starts with: the best table width the ceiling bit rate affords, at most
// 1920 and at most `max_width` (but never below 960).
uint64_t start_width(uint64_t max_width, uint64_t max_bitrate);

// The largest table width not above `cap` whose threshold `budget` reaches; 960 at the least.
uint64_t desired_width(uint64_t budget, uint64_t cap);

// How the operator's quality mode turns the target bit rate into a width budget.
struct WidthBudget {
  uint64_t budget;
  uint64_t cap;
  std::optional<uint64_t> floor;
};
WidthBudget width_budget(uint8_t quality, uint64_t target, uint64_t max_width);

// The next table width above `width` that `cap` allows, with the bit rate needed to step up to it
// (a quarter above the row's threshold); nothing at the top.
struct UpStep {
  uint64_t width;
  uint64_t threshold;
};
std::optional<UpStep> next_step_up(uint64_t width, uint64_t cap);

// Whether going from `from` to `to` on a source `source_w` pixels wide changes the encoded area so
// little (area ratio within 0.6 .. 1.6667) that rebuilding the encoder is not worth it.
bool area_change_small(uint64_t source_w, uint64_t from, uint64_t to);

// The width a newly chosen quality mode asks for.
uint64_t quality_width(uint8_t mode, uint64_t width, uint64_t max_width, uint64_t target);

}  // namespace tav_engine
