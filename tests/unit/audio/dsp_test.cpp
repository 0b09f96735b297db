#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tav_engine/audio/dsp.h"

namespace tav_engine::audio {
namespace {

// Interleaved stereo ramp: frame i is (i, -i), counting from `first`.
std::vector<float> ramp(size_t first, size_t frames) {
  std::vector<float> v;
  for (size_t i = first; i < first + frames; ++i) {
    v.push_back(static_cast<float>(i));
    v.push_back(-static_cast<float>(i));
  }
  return v;
}

TEST(ToStereo, FoldsEveryLayout) {
  struct Case {
    const char* name;
    unsigned channels;
    std::vector<float> in;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"mono duplicated", 1, {0.1f, -0.2f, 0.3f}, {0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}},
      {"stereo unchanged", 2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"six channels keep the first two, partial frame ignored",
       6,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       {1, 2, 7, 8}},
      {"no channels gives nothing", 0, {1, 2}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out = {9};  // appended to, not replaced
    to_stereo(c.in, c.channels, out);
    std::vector<float> want = {9};
    want.insert(want.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, want) << c.name;
  }
}

TEST(Resampler, CarriesPositionAcrossBlocksAt44100) {
  Resampler r(44'100.0 / 48'000.0);
  const double ratio = 44'100.0 / 48'000.0;
  std::vector<float> out;
  std::vector<size_t> per_block;
  size_t fed = 0;
  for (int b = 0; b < 100; ++b) {
    const size_t before = out.size();
    r.process(ramp(fed, 441), out);
    fed += 441;
    per_block.push_back((out.size() - before) / 2);
  }
  EXPECT_EQ(per_block[0], 481u);
  EXPECT_EQ(per_block[1], 480u);
  // 44,100 input frames make 48,000 output frames (the last may still be one block away).
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48'000.0, 1.0);
  // Every output frame interpolates the ramp at its position, one frame behind the input, also
  // right after each block boundary; the first two interpolate from the silence before the start.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  for (size_t m = 2; m < out.size() / 2; ++m) {
    const double want = static_cast<double>(m) * ratio - 1.0;
    ASSERT_NEAR(out[2 * m], want, 1e-2) << "frame " << m;
    ASSERT_NEAR(out[2 * m + 1], -want, 1e-2) << "frame " << m;
  }
}

TEST(Resampler, UpAndPassThrough) {
  // Playback at 44.1 kHz from 48 kHz packets: 960 frames give 882 (20 ms) on average.
  Resampler down(48'000.0 / 44'100.0);
  std::vector<float> out;
  for (int b = 0; b < 50; ++b) down.process(ramp(b * 960, 960), out);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 50 * 882.0, 1.0);

  // Equal rates copy whole frames and drop a dangling half frame.
  Resampler same(1.0);
  std::vector<float> copy;
  same.process(std::vector<float>{1, 2, 3, 4, 5}, copy);
  EXPECT_EQ(copy, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(same.pos(), 0.0);
}

TEST(Tone, BurstOfFirst150MsOfEverySecond) {
  struct Case {
    uint64_t frame;
    bool sounding;
  };
  for (const auto& c : std::vector<Case>{
           {1, true}, {7'199, true}, {7'200, false}, {30'000, false}, {47'999, false}, {48'001, true}}) {
    EXPECT_EQ(tone_sample(c.frame) != 0.0f, c.sounding) << c.frame;
  }
}

TEST(Tone, StaysExactAfterHours) {
  // A float count of seconds can no longer tell neighbouring frames apart after a few minutes;
  // the tone must still be the clean 440 Hz sine then.
  for (uint64_t start : {uint64_t{0}, uint64_t{48'000} * 60 * 10, uint64_t{48'000} * 3600 * 5}) {
    for (uint64_t j = 0; j < 7'200; j += 37) {
      const double t = static_cast<double>(j) / 48'000.0;
      const double want = std::sin(2 * std::numbers::pi * 440.0 * t) * 0.2;
      ASSERT_NEAR(tone_sample(start + j), want, 1e-6) << start << "+" << j;
    }
  }
}

}  // namespace
}  // namespace tav_engine::audio
