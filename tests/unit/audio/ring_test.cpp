#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tav_engine/audio/ring.h"
#include "tav_engine/common/counters.h"

namespace tav_engine::audio {
namespace {

using namespace std::chrono_literals;
using Clock = Ring::Clock;

// A ring at 48 kHz (K = 96 samples per millisecond) with its own clock.
struct Fixture {
  explicit Fixture(uint32_t rate = 48'000) : ring(rate, t) {}
  void add(size_t samples, float value = 0.5f) { ring.add(std::vector<float>(samples, value), t); }
  // Plays `frames` stereo frames; returns them.
  std::vector<float> play(size_t frames) {
    std::vector<float> out(2 * frames, -9.0f);
    ring.fill(std::span<float>(out), 2, t);
    return out;
  }
  // Plays everything queued and runs dry in the same block: an underrun at the current time.
  void underrun() {
    play(ring.size() / 2 + 1);
    ASSERT_FALSE(ring.playing());
  }
  Clock::time_point t = Clock::time_point{} + 1000s;
  Ring ring;
};

TEST(SampleQueue, KeepsOrderAcrossWrapAndGrowth) {
  // Pushes and takes uneven chunks so that the buffer wraps, grows while wrapped and drops.
  SampleQueue q;
  float next_in = 0, next_out = 0;
  auto push = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = next_in++;
    q.push(v);
  };
  for (int round = 0; round < 50; ++round) {
    push(7 + round % 5 * 13);
    const size_t take = q.size() * 2 / 3;
    for (size_t i = 0; i < take; ++i) ASSERT_EQ(q.pop(), next_out++) << round;
    if (round % 7 == 3) {
      q.drop(3);
      next_out += 3;
    }
  }
  ASSERT_EQ(q.size(), static_cast<size_t>(next_in - next_out));
  while (q.size() > 0) ASSERT_EQ(q.pop(), next_out++);
  q.drop(5);  // on an empty queue: nothing
  push(1);
  EXPECT_EQ(q.pop(), next_out);
}

TEST(Ring, StartsPlayingAtTheTargetFill) {
  Fixture f;
  EXPECT_EQ(f.ring.target(), 5'760u);
  EXPECT_EQ(f.ring.drop_above(), 24'000u);
  f.add(5'758);
  EXPECT_EQ(f.play(10), std::vector<float>(20, 0.0f));  // waiting: silence, nothing taken
  EXPECT_EQ(f.ring.size(), 5'758u);
  f.add(2);
  EXPECT_EQ(f.play(10), std::vector<float>(20, 0.5f));
  EXPECT_TRUE(f.ring.playing());

  // Running dry in mid-block: the rest of the block is silence and the ring waits again.
  Fixture g;
  g.add(5'760);
  g.play(2'879);
  auto out = g.play(3);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0}));
  EXPECT_FALSE(g.ring.playing());
}

TEST(Ring, OverfullRingIsCutBackToTheTarget) {
  struct Case {
    size_t queued;
    size_t left;
    uint64_t dropped_ms;
  };
  // 12,100 samples are 6,050 frames (126 ms): below the 250 ms drop level, nothing goes. 24,200
  // samples (252 ms) are above it and lose 18,440 samples, 192 ms, keeping the 60 ms target.
  for (const auto& c : std::vector<Case>{{12'100, 12'100, 0}, {24'000, 24'000, 0}, {24'200, 5'760, 192}}) {
    Fixture f;
    std::vector<float> packet(c.queued, 0.25f);
    packet.back() = 0.75f;
    const uint64_t before = DROPPED_MS.load();
    f.ring.add(packet, f.t);
    EXPECT_EQ(f.ring.size(), c.left) << c.queued;
    EXPECT_EQ(DROPPED_MS.load() - before, c.dropped_ms) << c.queued;
    // The oldest sound went; the newest is still there.
    f.play(c.left / 2 - 1);
    EXPECT_EQ(f.play(1), (std::vector<float>{0.25f, 0.75f})) << c.queued;
  }
  // An odd excess keeps stereo pairs aligned: 24,001 samples drop 18,240 and leave 5,761.
  Fixture f;
  f.add(24'001);
  EXPECT_EQ(f.ring.size(), 5'761u);
}

TEST(Ring, UnderrunsNoticedInTimeRaiseTheTargetUpToTheCap) {
  Fixture f;
  const uint64_t before = UNDERRUNS.load();
  // Each round: play out, run dry, and the next packet arrives 100 ms later.
  const std::vector<uint64_t> targets_ms = {80, 100, 120, 140, 160, 160};
  for (uint64_t want : targets_ms) {
    f.add(f.ring.target());
    f.play(1);
    f.underrun();
    f.t += 100ms;
    f.add(2);
    EXPECT_EQ(f.ring.target(), want * 96);
    EXPECT_EQ(f.ring.drop_above(), (want + 190) * 96);
  }
  EXPECT_EQ(UNDERRUNS.load() - before, targets_ms.size());
  EXPECT_EQ(TARGET_PEAK_MS.load(), 160u);
}

TEST(Ring, UnderrunBeforeAPauseIsNotCounted) {
  Fixture f;
  const uint64_t before = UNDERRUNS.load();
  f.add(f.ring.target());
  f.play(1);
  f.underrun();
  f.t += 2s;
  f.add(2);
  EXPECT_EQ(f.ring.target(), 5'760u);
  EXPECT_EQ(UNDERRUNS.load(), before);
  // The underrun was consumed: a later packet does not count it either.
  f.t += 10ms;
  f.add(2);
  EXPECT_EQ(UNDERRUNS.load(), before);
}

TEST(Ring, CalmPeriodsLowerTheTargetBackToTheFloor) {
  Fixture f;
  f.add(f.ring.target());
  f.play(1);
  f.underrun();
  f.t += 10ms;
  f.add(2);  // raised at this moment: the calm period starts
  ASSERT_EQ(f.ring.target(), 80u * 96);
  const auto raised = f.t;
  struct Step {
    std::chrono::milliseconds since_raise;
    uint64_t target_ms;
  };
  // Exactly 10 s is not yet more than 10 s; each lowering starts a new calm period.
  for (const auto& s :
       std::vector<Step>{{10s, 80}, {10s + 1ms, 70}, {20s + 1ms, 70}, {20s + 2ms, 60}, {60s, 60}}) {
    f.t = raised + s.since_raise;
    f.add(2);
    EXPECT_EQ(f.ring.target(), s.target_ms * 96) << s.since_raise.count();
    EXPECT_EQ(f.ring.drop_above(), (s.target_ms + 190) * 96) << s.since_raise.count();
  }
}

TEST(Ring, SizesFollowTheDeviceRate) {
  Fixture f(44'100);
  EXPECT_EQ(f.ring.k(), 88u);
  EXPECT_EQ(f.ring.target(), 5'280u);
  EXPECT_EQ(f.ring.drop_above(), 22'000u);
}

TEST(Ring, WritesEveryDeviceLayout) {
  // Frames (0.5, -0.25) and (1.5, -2) out of range, then silence to reach the target.
  struct Case {
    const char* name;
    unsigned channels;
    std::vector<float> f32;
    std::vector<int16_t> s16;
  };
  const std::vector<Case> cases = {
      {"mono", 1, {0.125f, -0.25f, 0}, {4'095, -8'191, 0}},
      {"stereo", 2, {0.5f, -0.25f, 1.5f, -2.0f, 0, 0}, {16'383, -8'191, 32'767, -32'767, 0, 0}},
      {"four channels",
       4,
       {0.5f, -0.25f, 0, 0, 1.5f, -2.0f, 0, 0, 0, 0, 0, 0},
       {16'383, -8'191, 0, 0, 32'767, -32'767, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto fresh = [] {
      auto f = std::make_unique<Fixture>(500);  // K = 1: playback starts at 60 samples
      f->ring.add(std::vector<float>{0.5f, -0.25f, 1.5f, -2.0f}, f->t);
      f->add(56, 0);
      return f;
    };
    std::vector<float> f32(c.f32.size(), -9);
    fresh()->ring.fill(std::span<float>(f32), c.channels, Clock::now());
    EXPECT_EQ(f32, c.f32) << c.name;
    std::vector<int16_t> s16(c.s16.size(), -9);
    fresh()->ring.fill(std::span<int16_t>(s16), c.channels, Clock::now());
    EXPECT_EQ(s16, c.s16) << c.name;
  }
}

}  // namespace
}  // namespace tav_engine::audio
