// The width table and the width rule: start width, steps down after a cut, steps up after the
// hold, quality modes, and the area test that skips pointless encoder rebuilds.
#include "tav_engine/sendpath/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "tav_engine/sendpath/rate_control.h"

using namespace tav_engine;
using namespace sendpath_test;
using namespace std::chrono_literals;

namespace {

// The start width is the largest table entry that both the width ceiling and the bitrate allow,
// never above 1920: a 1600 ceiling starts at 1280, one below the table starts at 960, and bitrates
// just under 1.2 and 0.6 Mbit/s drop to 1280 and 960.
TEST(WidthTable, StartWidth) {
  struct Case {
    uint64_t max_width, max_bitrate, width;
  };
  for (auto c : std::vector<Case>{{1920, 6'000'000, 1920},
                                  {3840, 20'000'000, 1920},
                                  {1280, 6'000'000, 1280},
                                  {1600, 6'000'000, 1280},
                                  {800, 6'000'000, 960},
                                  {1920, 1'199'999, 1280},
                                  {1920, 599'999, 960}}) {
    EXPECT_EQ(start_width(c.max_width, c.max_bitrate), c.width) << c.max_width << " " << c.max_bitrate;
  }
}

TEST(WidthTable, DesiredWidthByQuality) {
  struct Case {
    uint8_t quality;
    uint64_t target, max_width, desired;
  };
  // In mode 0 the step from 1280 to 1920 sits exactly at 1.2 Mbit/s; mode 1 spends three times the
  // target and keeps a 1920 floor from 800 kbit/s; mode 2 caps at 1920.
  for (auto c : std::vector<Case>{
           {0, 1'100'000, 1920, 1280},
           {0, 1'200'000, 1920, 1920},
           {0, 9'000'000, 3840, 3840},
           {0, 9'000'000, 3000, 2560},
           {0, 9'000'000, 900, 960},
           {1, 1'500'000, 3840, 2560},  // budget 4.5 Mbit/s
           {1, 800'000, 1920, 1920},    // the floor
           {1, 799'999, 1920, 1920},    // budget 2.4 Mbit/s reaches 1920 on its own
           {1, 300'000, 1920, 1280},    // no floor below 800 kbit/s
           {1, 800'000, 1600, 1600},    // floor at the ceiling width, off the table
           {2, 2'400'000, 3840, 1920},  // cap 1920 in mode 2
           {2, 2'399'999, 1920, 1280},
           {2, 1'199'999, 1920, 960},
       }) {
    WidthBudget b = width_budget(c.quality, c.target, c.max_width);
    uint64_t desired = desired_width(b.budget, b.cap);
    // The floor is applied outside desired_width, so the check mirrors how the two results
    // combine: the larger of the table's width and the floor wins.
    if (b.floor) desired = std::max(desired, *b.floor);
    EXPECT_EQ(desired, c.desired) << int(c.quality) << " " << c.target << " " << c.max_width;
  }
}

TEST(WidthTable, NextStepUp) {
  struct Case {
    uint64_t width, cap;
    std::optional<uint64_t> next;
    uint64_t threshold;
  };
  // Each step up names the target it needs, for example 1920 to 2560 at 5.625 Mbit/s; a width
  // already past its cap steps to 960 at once, and a cap between entries or at the top gives no
  // step.
  for (auto c : std::vector<Case>{{900, 800, 960, 0},
                                  {960, 1920, 1280, 750'000},
                                  {1280, 1920, 1920, 1'500'000},
                                  {1280, 1600, std::nullopt, 0},
                                  {1920, 3840, 2560, 5'625'000},
                                  {2560, 3840, 3840, 10'000'000},
                                  {1920, 1920, std::nullopt, 0},
                                  {3840, 8000, std::nullopt, 0}}) {
    auto up = next_step_up(c.width, c.cap);
    ASSERT_EQ(up.has_value(), c.next.has_value()) << c.width << " " << c.cap;
    if (up) {
      EXPECT_EQ(up->width, *c.next);
      EXPECT_EQ(up->threshold, c.threshold);
    }
  }
}

TEST(WidthTable, AreaChangeSmall) {
  struct Case {
    uint64_t source, from, to;
    bool small;
  };
  // The area ratio (to/from)² counts as small between 0.6 and about 5/3, after both widths are
  // limited to the source width.
  for (auto c : std::vector<Case>{
           {1600, 2560, 1920, true},   // both sides are the source's 1600
           {3840, 2560, 1920, false},  // (1920/2560)² = 0.5625
           {3840, 1920, 1280, false},  // 0.444
           {3840, 1280, 1920, false},  // 2.25
           {3840, 1000, 1291, true},   // 1.666681, just inside
           {3840, 1000, 1292, false},  // 1.669264
           {3840, 1000, 775, true},    // 0.600625, just inside
           {3840, 1000, 774, false},   // 0.599076
       }) {
    EXPECT_EQ(area_change_small(c.source, c.from, c.to), c.small) << c.source << " " << c.from << "→" << c.to;
  }
}

TEST(WidthTable, QualityWidth) {
  struct Case {
    uint8_t mode;
    uint64_t width, max_width, target, expect;
  };
  // Mode 0 keeps the current width, mode 1 moves up to the mode's width, and mode 2 lowers it by
  // target, never above the ceiling (a 1000 ceiling gives 960).
  for (auto c : std::vector<Case>{{0, 1280, 1920, 1'500'000, 1280},
                                  {1, 1280, 3840, 1'500'000, 1920},
                                  {1, 2560, 3840, 1'500'000, 2560},
                                  {1, 960, 1600, 1'500'000, 1600},
                                  {2, 2560, 3840, 2'400'000, 1920},
                                  {2, 1920, 1920, 1'500'000, 1280},
                                  {2, 1920, 1920, 1'199'999, 960},
                                  {2, 1920, 1000, 5'000'000, 960},
                                  {2, 960, 1920, 5'000'000, 960}}) {
    EXPECT_EQ(quality_width(c.mode, c.width, c.max_width, c.target), c.expect)
        << int(c.mode) << " " << c.width << " " << c.max_width << " " << c.target;
  }
}

// A controller with a running capture on a fake clock.
struct Session {
  explicit Session(RateConfig cfg = {}) : rc(cfg, clock.t0) {}
  void report(int64_t ms, uint64_t delay_us, uint64_t recv) {
    // Each report goes in at the fake clock's time for the given millisecond, with the delay and
    // the receive rate, and the width rule acts through the pacer, clip rate and recording
    // capture.
    rc.on_feedback(clock.at(ms), clock.us(ms), {delay_us, recv, 0}, {pacer, clip, &cap});
  }
  // Cuts the target from 1.5 to 1.1 Mbit/s at time 0, which wants 1280 instead of 1920.
  void cut_to_1100k() {
    report(0, 60'000, RECV);
    ASSERT_EQ(rc.state().target_bitrate, 1'100'000u);
  }
  // This receive rate stays above 0.6 of 1.1 Mbit/s (660,000), so after the cut the link counts as
  // busy.
  static constexpr uint64_t RECV = 1'294'118;

  FakeClock clock;
  RateControl rc;
  Pacer pacer{clock.t0};
  ClipRate clip{clock.t0};
  RecordingCapture cap;
};

TEST(WidthRule, DownscaleAfter1500msWithin3sOfCut) {
  struct Case {
    int64_t second_report_ms;
    uint64_t width;
  };
  // The smaller width is taken only when the second report lands in [1500, 3000) ms after the cut;
  // at 3000 the cut no longer counts.
  for (auto c : std::vector<Case>{{1499, 1920}, {1500, 1280}, {2999, 1280}, {3000, 1920}}) {
    Session s;
    s.cut_to_1100k();
    s.report(c.second_report_ms, 20'000, Session::RECV);
    EXPECT_EQ(s.rc.state().width, c.width) << c.second_report_ms;
  }
}

TEST(WidthRule, DownscaleNeedsTheLinkBusy) {
  Session s;
  s.cut_to_1100k();
  // Observed 659,999 is below 0.6 of the target: the smaller width is not wanted yet.
  s.report(100, 20'000, 659'999);
  // Even 1.7 s after the cut, a receive rate one short of 660,000 leaves the width and the capture
  // untouched.
  s.report(1700, 20'000, 659'999);
  EXPECT_EQ(s.rc.state().width, 1920u);
  EXPECT_TRUE(s.cap.width_calls.empty());
}

// The hold before the next upscale doubles only when a downscale really happened, however many
// reports arrive while the smaller width is wanted.
TEST(WidthRule, UpHoldDoublesOnlyOnConfirmedDownscale) {
  struct Case {
    const char* name;
    bool width_ok;
    uint64_t source;
    uint64_t width;
    std::chrono::milliseconds up_hold;
    std::vector<uint64_t> calls;
  };
  // A confirmed rebuild doubles the hold from 4 s to 8 s with one call; a failing rebuild is
  // retried on each of the 15 reports from 1500 to 2900 ms without doubling; a source of 1000
  // makes both widths equal, so no call is made.
  for (const auto& c : std::vector<Case>{
           {"done", true, 1920, 1280, 8s, {1280}},
           {"rebuild fails", false, 1920, 1920, 4s, std::vector<uint64_t>(15, 1280)},
           {"area too close", true, 1000, 1920, 4s, {}},
       }) {
    Session s;
    s.cap.width_ok = c.width_ok;
    s.cap.source = c.source;
    s.cut_to_1100k();
    for (int64_t ms = 100; ms < 3000; ms += 100) s.report(ms, 20'000, Session::RECV);
    EXPECT_EQ(s.rc.state().width, c.width) << c.name;
    EXPECT_EQ(s.rc.state().up_hold, c.up_hold) << c.name;
    EXPECT_EQ(s.cap.width_calls, c.calls) << c.name;
  }
}

TEST(WidthRule, UpscaleWaitsForTheDoubledHold) {
  Session s;
  s.cut_to_1100k();
  // The downscale at 1500 ms doubles the hold to 8 s, so strong reports stay at 1280 up to 9400 ms
  // and the upscale comes exactly at 9500.
  s.report(1500, 20'000, Session::RECV);
  ASSERT_EQ(s.rc.state().width, 1280u);
  int64_t ms = 1600;
  for (; ms <= 9400; ms += 100) s.report(ms, 5'000, 5'000'000);
  EXPECT_EQ(s.rc.state().width, 1280u);
  s.report(9500, 5'000, 5'000'000);
  EXPECT_EQ(s.rc.state().width, 1920u);
  std::vector<std::string> widths;
  for (const auto& e : s.rc.stats.bitrate_log)
    if (e.text.starts_with("разрешение")) widths.push_back(e.text);
  EXPECT_EQ(widths, (std::vector<std::string>{"разрешение 1280×720", "разрешение 1920×1080"}));
  // Both the downscale and the upscale count, each with its own log line.
  EXPECT_EQ(s.rc.stats.width_changes, 2u);
}

TEST(WidthRule, CaptureStartHoldsTheFirstUpscale) {
  // A 1 Mbit/s ceiling starts at 1280, and capture start logs that choice as the first bitrate
  // entry.
  Session s({.max_bitrate = 1'000'000});
  EXPECT_EQ(s.rc.state().width, 1280u);
  s.rc.capture_started(s.clock.at(0));
  ASSERT_EQ(s.rc.stats.bitrate_log.size(), 1u);
  EXPECT_EQ(s.rc.stats.bitrate_log[0].bitrate, 1'000'000u);
  EXPECT_EQ(s.rc.stats.bitrate_log[0].text, "старт, сжатие по ширине 1280");
  // A thin stream (receive rate under half the target) may try the next width once the hold passed.
  s.report(3999, 20'000, 100'000);
  EXPECT_EQ(s.rc.state().width, 1280u);
  // The 4 s hold runs from capture start, so 3999 ms is too early and 4000 ms is the first time a
  // step up is allowed.
  s.report(4000, 20'000, 100'000);
  EXPECT_EQ(s.rc.state().width, 1920u);
}

TEST(WidthRule, FixedWidthAndOtherModesNeverAdapt) {
  struct Case {
    Cc cc;
    bool fixed;
    uint32_t capture_bitrate;
  };
  for (auto c : std::vector<Case>{
           {Cc::Own, true, 1'500'000}, {Cc::Stack, false, 6'000'000}, {Cc::Off, false, 6'000'000}}) {
    // With a fixed width or a mode other than Own the ceiling is used from the start; the capture
    // bitrate is 1.5 Mbit/s for a fixed Own width and 6 Mbit/s otherwise.
    Session s({.cc = c.cc, .max_width = 3840, .fixed_width = c.fixed});
    EXPECT_EQ(s.rc.state().width, 3840u);  // the ceiling, not the start width 1920
    EXPECT_EQ(s.rc.capture_bitrate(), c.capture_bitrate);
    // Reports that would cut the target and a quality change both leave the width and the capture
    // alone.
    s.report(0, 60'000, 2'000'000);
    s.report(2000, 60'000, 2'000'000);
    s.rc.set_quality(2, s.clock.at(2100), &s.cap);
    EXPECT_EQ(s.rc.state().width, 3840u);
    EXPECT_TRUE(s.cap.width_calls.empty());
  }
}

TEST(QualityMode, ChangesWidthDirectlyAndShortensTheHold) {
  Session s;
  // set_quality returns false for the current mode and for a mode it does not know, and true once
  // the mode changes.
  EXPECT_FALSE(s.rc.set_quality(0, s.clock.at(0), &s.cap));  // unchanged
  EXPECT_FALSE(s.rc.set_quality(3, s.clock.at(0), &s.cap));  // unknown
  EXPECT_TRUE(s.rc.set_quality(2, s.clock.at(10), &s.cap));
  EXPECT_EQ(s.rc.state().quality, 2);
  EXPECT_EQ(s.rc.state().width, 1280u);
  EXPECT_EQ(s.rc.state().up_hold, 1s);
  EXPECT_EQ(s.cap.width_calls, std::vector<uint64_t>{1280});
  std::vector<std::string> log;
  for (const auto& e : s.rc.stats.bitrate_log) log.push_back(e.text);
  EXPECT_EQ(log, (std::vector<std::string>{"режим качества 2", "разрешение 1280×720"}));
  // Mode 2 sets no frame hold, while mode 1 holds the next frame 33 ms after the current time.
  EXPECT_FALSE(s.rc.frame_hold(s.clock.us(20)));

  EXPECT_TRUE(s.rc.set_quality(1, s.clock.at(20), &s.cap));
  EXPECT_EQ(s.rc.state().width, 1920u);
  EXPECT_EQ(s.rc.frame_hold(s.clock.us(30)), s.clock.us(30) + 33'000);
}

TEST(QualityMode, FailedRebuildKeepsTheWidth) {
  Session s;
  s.cap.width_ok = false;
  EXPECT_TRUE(s.rc.set_quality(2, s.clock.at(0), &s.cap));
  // A failed rebuild still switches the mode but keeps 1920 and counts no width change.
  EXPECT_EQ(s.rc.state().width, 1920u);
  EXPECT_EQ(s.rc.state().quality, 2);
  EXPECT_EQ(s.rc.stats.width_changes, 0u);
}

}  // namespace
