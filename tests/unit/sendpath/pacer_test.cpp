// Pacer release timing and drain time, the clip-rate brake and the narrow-link emulation.
#include "tav_engine/sendpath/pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fakes.h"
#include "tav_engine/sendpath/bottleneck.h"
#include "tav_engine/sendpath/clip_rate.h"

using namespace tav_engine;
using namespace sendpath_test;
using namespace std::chrono_literals;

namespace {

// Zero-filled datagram of `len` bytes whose first byte carries `id`, so release() can report the
// order of release; `len` must be at least 1 because byte 0 is written.
Bytes datagram(uint8_t id, size_t len) {
  Bytes b(len, 0);
  b[0] = id;
  return b;
}

const tav_rtc::Addr DEST = tav_rtc::Addr::v4({127, 0, 0, 1}, 5000);

// Datagrams released at `now`, by their first byte.
std::vector<uint8_t> release(Pacer& p, Instant now) {
  // Pops until pop_due() returns nothing, so every datagram due by `now` is collected, not just
  // the first.
  std::vector<uint8_t> ids;
  while (auto d = p.pop_due(now)) ids.push_back(d->bytes[0]);
  return ids;
}

// Converts the wait to microseconds, with -1 standing for no wait, so an empty result fails
// EXPECT_NEAR instead of passing as zero.
double us(std::optional<std::chrono::nanoseconds> d) {
  return d ? d->count() / 1000.0 : -1;
}

// Each datagram costs (1000 + 28) × 8 = 8224 bits, so at 1 Mbit/s the sends fall at 0, 8224 and
// 16,448 µs; each check sits 1 µs before or after one of those instants.
TEST(Pacer, ReleasesAtTheRateWithHeaderOverhead) {
  FakeClock c;
  Pacer p(c.t0);
  p.set_rate(1'000'000);
  for (uint8_t id = 1; id <= 3; ++id) p.queue(datagram(id, 1000), DEST);
  EXPECT_EQ(p.queued_bytes(), 3000u);
  // (1000 + 28) bytes at 1 Mbit/s: 8.224 ms apart.
  EXPECT_EQ(release(p, c.t0), std::vector<uint8_t>{1});
  EXPECT_NEAR(us(p.next_send_in(c.t0)), 8224, 0.01);
  EXPECT_TRUE(release(p, c.t0 + 8223us).empty());
  EXPECT_EQ(release(p, c.t0 + 8225us), std::vector<uint8_t>{2});
  EXPECT_TRUE(release(p, c.t0 + 16447us).empty());
  EXPECT_EQ(release(p, c.t0 + 16449us), std::vector<uint8_t>{3});
  EXPECT_FALSE(p.next_send_in(c.t0 + 20ms));
  EXPECT_EQ(p.queued_bytes(), 0u);
}

// At 1 s the send clock is pulled forward to 10 ms behind now: datagram 1 goes, datagram 2 is due
// at late − 10,000 + 8224 and also goes, and datagram 3 waits 2 × 8224 − 10,000 = 6448 µs.
TEST(Pacer, LateTurnCatchesUpAtMost10ms) {
  FakeClock c;
  Pacer p(c.t0);
  p.set_rate(1'000'000);
  for (uint8_t id = 1; id <= 3; ++id) p.queue(datagram(id, 1000), DEST);
  const Instant late = c.t0 + 1s;
  EXPECT_EQ(release(p, late), (std::vector<uint8_t>{1, 2}));
  EXPECT_NEAR(us(p.next_send_in(late)), 6448, 0.01);
}

// 100,000 queued bytes at 0.3 Mbit/s would take about 2.7 s, so the reported drain time stops at
// 400 ms and the pacer speeds up instead; peak_ms keeps that highest drain time.
TEST(Pacer, LongQueueSpeedsUpToDrainIn400ms) {
  FakeClock c;
  Pacer p(c.t0);
  p.set_rate(300'000);
  for (int i = 0; i < 100; ++i) p.queue(datagram(1, 1000), DEST);
  EXPECT_DOUBLE_EQ(p.drain_ms(), 400.0);
  EXPECT_DOUBLE_EQ(p.peak_ms, 400.0);
  EXPECT_EQ(p.paced_datagrams, 100u);
  release(p, c.t0);
  // 99,000 bytes left must go in 0.4 s: 1.98 Mbit/s instead of 0.3.
  EXPECT_NEAR(us(p.next_send_in(c.t0)), 1028 * 8 / 1.98, 0.01);
}

// Drain time counts queued bytes without header overhead: at 1 Mbit/s it is bytes × 8 µs, so 5000
// bytes give exactly 40,000 µs and are not yet slow. hold_until() returns now plus the drain time
// only above that.
TEST(Pacer, DrainThresholdIsStrictlyAbove40ms) {
  struct Case {
    uint64_t bytes;
    bool slow;
    uint64_t drain_us;
  };
  for (auto cs :
       std::vector<Case>{{0, false, 0}, {4999, false, 39'992}, {5000, false, 40'000}, {5001, true, 40'008}}) {
    FakeClock c;
    Pacer p(c.t0);
    p.set_rate(1'000'000);
    // The zero-byte case queues nothing at all, so an empty pacer reports no drain time and no
    // hold.
    if (cs.bytes) p.queue(Bytes(cs.bytes), DEST);
    EXPECT_EQ(p.draining_slowly(), cs.slow) << cs.bytes;
    EXPECT_EQ(p.drain_us(), cs.drain_us) << cs.bytes;
    auto hold = p.hold_until(c.us0);
    EXPECT_EQ(hold.has_value(), cs.slow) << cs.bytes;
    if (hold) {
      EXPECT_EQ(*hold, c.us0 + cs.drain_us);
    }
  }
}

// should_pace() holds while quiet_until still lies strictly ahead or while anything is queued.
TEST(Pacer, PacesWhileQuietOrQueued) {
  FakeClock c;
  Pacer p(c.t0);
  EXPECT_FALSE(p.should_pace(c.t0));
  p.quiet_until = c.t0 + 1ns;
  EXPECT_TRUE(p.should_pace(c.t0));
  EXPECT_FALSE(p.should_pace(c.t0 + 1ns));  // the quiet time has come, not still ahead
  // A datagram with no destination is still queued and released, with its empty destination kept.
  p.queue(datagram(1, 10), std::nullopt);
  EXPECT_TRUE(p.should_pace(c.t0 + 1s));
  auto d = p.pop_due(c.t0 + 1s);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->dest);  // no usable destination: the caller drops it
  EXPECT_FALSE(p.should_pace(c.t0 + 1s));
}

// Zero, negative, NaN and infinite rates are each rejected, so the rate stays at START_RATE.
TEST(Pacer, IgnoresUnusableRates) {
  FakeClock c;
  Pacer p(c.t0);
  for (double r : {0.0, -5.0, std::nan(""), HUGE_VAL}) p.set_rate(r);
  EXPECT_DOUBLE_EQ(p.rate(), Pacer::START_RATE);
}

// Each cut halves the rate, at most once per 1000 ms, and never below 51,200: 409,600 → 204,800 →
// 102,400 → 51,200. At 3000 ms the cut still returns true even though the rate is already at the
// floor.
TEST(ClipRate, HalvesAtMostOncePerSecondDownToTheFloor) {
  FakeClock c;
  ClipRate clip(c.t0);
  clip.rate = 409'600;
  struct Step {
    int64_t ms;
    bool cut;
    double rate;
  };
  for (auto s : std::vector<Step>{{0, true, 204'800},
                                  {999, false, 204'800},
                                  {1000, true, 102'400},
                                  {2000, true, 51'200},
                                  {3000, true, 51'200}}) {
    EXPECT_EQ(clip.cut(c.at(s.ms)), s.cut) << s.ms;
    EXPECT_DOUBLE_EQ(clip.rate, s.rate) << s.ms;
  }
  // Both instants move to the last cut, including the one that left the rate unchanged.
  EXPECT_EQ(clip.cut_at, c.at(3000));
  EXPECT_EQ(clip.rate_at, c.at(3000));
}

// A turn waits 20 ms while a cut lies under 3 s back or while protected video takes 16 ms or more
// to drain. When video is protected the rate is capped to a third of the pacer's bytes per second:
// 2,400,000 / 8 / 3 = 100,000, whereas 9,000,000 / 24 = 375,000 caps nothing.
TEST(ClipRate, TurnsPauseForCutsAndBusyVideoAndGrowOncePerSecond) {
  FakeClock c;
  struct Case {
    const char* name;
    std::optional<int64_t> cut_ms_ago;
    bool protect;
    double drain_ms, pacer_bps;
    bool host;
    bool go;
    double rate;
    uint64_t limit;
  } cases[] = {
      {"plain operator", std::nullopt, false, 0, 0, false, true, 102'400, 16'384},
      {"cut 2.9 s ago", 2'900, false, 0, 0, true, false, 0, 0},
      {"cut 3 s ago", 3'000, false, 0, 0, true, true, 102'400, 16'384},
      {"video drains 16 ms", std::nullopt, true, 16, 2'400'000, true, false, 0, 0},
      {"video drains 15 ms", std::nullopt, true, 15, 2'400'000, true, true, 100'000, 16'384},
      {"slow video caps nothing faster", std::nullopt, true, 0, 9'000'000, true, true, 102'400, 16'384},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClipRate clip(c.at(0));
    if (k.cut_ms_ago) clip.cut_at = c.at(10'000 - *k.cut_ms_ago);
    // Setting the last growth 500 ms before the turn keeps growth out of the case table.
    clip.rate_at = c.at(9'500);
    auto t = clip.turn(c.at(10'000), k.protect, k.drain_ms, k.pacer_bps, k.host);
    EXPECT_EQ(t.go, k.go);
    if (!k.go) {
      EXPECT_EQ(t.wait_until, c.at(10'020));
      continue;
    }
    EXPECT_DOUBLE_EQ(t.rate, k.rate);
    EXPECT_EQ(t.buffer_limit, k.limit);
  }
  // Growth: 40 % once a whole second passed, up to 2.5 MiB/s; the buffer follows a tenth of it.
  ClipRate clip(c.at(0));
  double want = 102'400;
  // Each turn a whole second after the last growth returns the old rate and then raises it by 40
  // %, stopping at 2,621,440. A second turn 999 ms later leaves it alone.
  for (int s = 1; s <= 12; ++s) {
    auto t = clip.turn(c.at(s * 1000), false, 0, 0, true);
    EXPECT_DOUBLE_EQ(t.rate, want);
    want = std::min(want * 1.4, 2'621'440.0);
    EXPECT_DOUBLE_EQ(clip.rate, want);
    clip.turn(c.at(s * 1000 + 999), false, 0, 0, true);
    EXPECT_DOUBLE_EQ(clip.rate, want);  // not again within the second
  }
  // At the ceiling the buffer limit is 131,072 when the host flag is set and 32,768 when it is
  // not.
  EXPECT_EQ(clip.turn(c.at(20'000), false, 0, 0, true).buffer_limit, 131'072u);
  EXPECT_EQ(clip.turn(c.at(20'000), false, 0, 0, false).buffer_limit, 32'768u);
}

// A zero or NaN link rate gives no bottleneck.
TEST(Bottleneck, ReleasesAtTheLinkRateAndDropsBeyond200ms) {
  FakeClock c;
  EXPECT_FALSE(Bottleneck::with_rate(0, c.t0));
  EXPECT_FALSE(Bottleneck::with_rate(std::nan(""), c.t0));
  auto b = Bottleneck::with_rate(1'000'000, c.t0);
  ASSERT_TRUE(b);
  // 972 + 28 bytes take 8 ms at 1 Mbit/s; the 26th would start exactly 200 ms ahead (kept), the
  // 27th later (dropped).
  for (int i = 0; i < 27; ++i) b->push(c.t0, datagram(static_cast<uint8_t>(i), 972), DEST);
  // Datagram i starts i × 8 ms ahead, so index 25 starts at exactly 200 ms and is kept, while
  // index 26 starts at 208 ms and is the one dropped.
  EXPECT_EQ(b->dropped(), 1u);
  EXPECT_FALSE(b->pop_due(c.t0 + 7999us));
  // A datagram comes out only once its whole transmission time has passed, and it carries the
  // address it was pushed with as its source.
  auto first = b->pop_due(c.t0 + 8ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes[0], 0);
  EXPECT_EQ(first->source, DEST);
  EXPECT_EQ(us(b->next_release_in(c.t0 + 8ms)), 8000);
  int released = 1;
  while (b->pop_due(c.t0 + 208ms)) ++released;
  EXPECT_EQ(released, 26);
  EXPECT_FALSE(b->next_release_in(c.t0 + 208ms));
}

}  // namespace
