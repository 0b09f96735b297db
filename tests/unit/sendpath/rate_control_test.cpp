// The delay-based controller driven through scenarios on a fake clock with a recording capture.
#include "tav_engine/sendpath/rate_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"

using namespace tav_engine;
using namespace sendpath_test;
using namespace std::chrono_literals;

namespace {

// One scripted event at `at_ms` on the fake clock; `a` and `b` mean different things depending on
// the kind.
struct Step {
  enum Kind { Report, Frame, Keyframe, Queue } kind;
  int64_t at_ms;
  uint64_t a = 0;  // Report: queue delay µs; Frame: bytes; Queue: bytes
  uint64_t b = 0;  // Report: receive rate; Frame: age in µs since its encode
};
Step report(int64_t at, uint64_t delay_us, uint64_t recv) {
  return {Step::Report, at, delay_us, recv};
}
Step frame(int64_t at, uint64_t bytes, uint64_t age_us) {
  return {Step::Frame, at, bytes, age_us};
}
Step keyframe(int64_t at) {
  return {Step::Keyframe, at};
}
Step queue(int64_t at, uint64_t bytes) {
  return {Step::Queue, at, bytes};
}

// The defaults describe a controller that did nothing, so `{}` expects no change from the starting
// target of 1,500,000.
struct Expect {
  uint64_t target = 1'500'000;
  uint64_t acted = 0, ignored = 0, local = 0;
  std::vector<uint64_t> holds;    // µs after the start of the scenario
  std::vector<uint64_t> pending;  // bit rates handed to the capture
  bool quiet = false;
  size_t keyframes = 0;
  uint64_t kf_ignored = 0;
  bool clip_cut = false;
  double pacer_rate = Pacer::START_RATE;
  std::vector<std::string> log;
};

// Defaults to the controller's own congestion mode with a 6 Mbit/s ceiling.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
  Cc cc = Cc::Own;
  uint64_t max_bitrate = 6'000'000;
};

// gtest uses this to print a parameter as its scenario name instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class RateScenario : public ::testing::TestWithParam<Scenario> {};

// The controller, pacer, clip rate and recording capture share one HostLinks, so the test can read
// back everything the controller pushed into each of them.
TEST_P(RateScenario, Runs) {
  const Scenario& sc = GetParam();
  FakeClock clock;
  RateControl rc({.cc = sc.cc, .max_bitrate = sc.max_bitrate}, clock.t0);
  Pacer pacer(clock.t0);
  ClipRate clip(clock.t0);
  RecordingCapture cap;
  HostLinks links{pacer, clip, &cap};
  // Each frame gets an RTP timestamp 3000 above the one before it.
  uint64_t rtp = 0;
  for (const Step& s : sc.steps) {
    const Instant now = clock.at(s.at_ms);
    const uint64_t now_us = clock.us(s.at_ms);
    switch (s.kind) {
      case Step::Report:
        // The third feedback value, loss, is always zero in these scenarios.
        rc.on_feedback(now, now_us, {s.a, s.b, 0}, links);
        break;
      case Step::Frame: {
        // The encode instant is set `age` before now, so the frame is `age` late when
        // after_write() sees it.
        common::EncodedFrame f{
            .data = std::vector<uint8_t>(s.a), .encoded_us = now_us - s.b, .rtp_ts = rtp += 3000};
        rc.frame_sent(f, now);
        rc.after_write(f, now, now_us, links);
        break;
      }
      case Step::Keyframe:
        rc.on_keyframe_request(now, now_us, links);
        break;
      case Step::Queue:
        // Backs the pacer up with undestined bytes, without any frame passing through the
        // controller.
        pacer.queue(Bytes(s.a), std::nullopt);
        break;
    }
  }
  const Expect& e = sc.expect;
  EXPECT_EQ(rc.state().target_bitrate, e.target);
  EXPECT_EQ(rc.stats.congestion_acted, e.acted);
  EXPECT_EQ(rc.stats.congestion_ignored, e.ignored);
  EXPECT_EQ(rc.stats.local_congestion, e.local);
  std::vector<uint64_t> holds;
  // Holds are stored as absolute capture microseconds, so they are made relative to the scenario
  // start.
  for (uint64_t h : cap.holds) holds.push_back(h - clock.us0);
  EXPECT_EQ(holds, e.holds);
  EXPECT_EQ(cap.pending, e.pending);
  EXPECT_EQ(pacer.quiet_until.has_value(), e.quiet);
  EXPECT_EQ(cap.keyframes.size(), e.keyframes);
  EXPECT_EQ(rc.kf_requests_ignored, e.kf_ignored);
  EXPECT_EQ(clip.cut_at.has_value(), e.clip_cut);
  EXPECT_DOUBLE_EQ(pacer.rate(), e.pacer_rate);
  std::vector<std::string> log;
  for (const auto& entry : rc.stats.bitrate_log) log.push_back(entry.text);
  EXPECT_EQ(log, e.log);
}

// The log line expected for a cut at 60 ms of queue and 1.5 Mbit/s received.
const std::string CUT_60 = "перегрузка: очередь 60 мс, потери 0.0%, приём 1.50 Мбит/с";

// A cut multiplies the target by 0.85 and sets the pacer to 1.5 × target: 1,275,000 and 1,912,500.
// The hold is now + (delay − 15 ms), capped at 300 ms: 40,001 µs gives 25,001. A raise is ×1.08 +
// 20,000: 1,500,000 → 1,640,000 → 1,791,200. Cuts come at most once per 300 ms, 301 ms giving
// 1,083,750. A cut that would reach 289,000 stops at the floor of 300,000. Only a raise that
// reaches the ceiling is handed to the capture and logged. Two keyframe requests 1900 ms apart cut
// to 0.7 × 1,500,000 = 1,050,000.
INSTANTIATE_TEST_SUITE_P(
    Controller, RateScenario,
    ::testing::Values(
        Scenario{"OneLateFrameAlone",
                 {frame(0, 1000, 50'000), frame(33, 1000, 10'000), frame(66, 1000, 50'000)},
                 {}},
        Scenario{"FramesExactly40msLateAreOnTime", {frame(0, 1000, 40'000), frame(33, 1000, 40'000)}, {}},
        Scenario{"TwoLateFramesActOnce",
                 {frame(0, 1000, 41'000), frame(33, 1000, 50'000), frame(66, 1000, 20'000)},
                 {.target = 1'275'000,
                  .acted = 1,
                  .local = 1,
                  .holds = {33'000 + 35'000},
                  .pending = {1'275'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'912'500,
                  .log = {"перегрузка: очередь 50 мс, потери 0.0%, приём 1.50 Мбит/с"}}},
        Scenario{"ThinStreamCongestionIgnored",
                 {report(0, 41'000, 100'000)},
                 {.target = 1'000'000,
                  .ignored = 1,
                  .clip_cut = true,
                  .pacer_rate = 1'500'000,
                  .log = {"разрешение 1920×1080"}},
                 Cc::Own,
                 1'000'000},
        Scenario{"Exactly40msIsNotCongestion", {report(0, 40'000, 1'500'000)}, {}},
        Scenario{"JustAbove40msIsCongestion",
                 {report(0, 40'001, 1'500'000)},
                 {.target = 1'275'000,
                  .acted = 1,
                  .holds = {25'001},
                  .pending = {1'275'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'912'500,
                  .log = {"перегрузка: очередь 40 мс, потери 0.0%, приём 1.50 Мбит/с"}}},
        Scenario{"HoldCappedAt300ms",
                 {report(0, 900'000, 1'500'000)},
                 {.target = 1'275'000,
                  .acted = 1,
                  .holds = {300'000},
                  .pending = {1'275'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'912'500,
                  .log = {"перегрузка: очередь 900 мс, потери 0.0%, приём 1.50 Мбит/с"}}},
        Scenario{"TwoReports200msApartCutOnce",
                 {report(0, 60'000, 1'500'000), report(200, 60'000, 1'500'000)},
                 {.target = 1'275'000,
                  .acted = 2,
                  .holds = {45'000, 245'000},
                  .pending = {1'275'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'912'500,
                  .log = {CUT_60}}},
        Scenario{"ReportsExactly300msApartCutOnce",
                 {report(0, 60'000, 1'500'000), report(300, 60'000, 1'500'000)},
                 {.target = 1'275'000,
                  .acted = 2,
                  .holds = {45'000, 345'000},
                  .pending = {1'275'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'912'500,
                  .log = {CUT_60}}},
        Scenario{"Reports301msApartCutTwice",
                 {report(0, 60'000, 1'500'000), report(301, 60'000, 1'500'000)},
                 {.target = 1'083'750,
                  .acted = 2,
                  .holds = {45'000, 346'000},
                  .pending = {1'275'000, 1'083'750},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 1'625'625,
                  .log = {CUT_60, CUT_60}}},
        Scenario{"CutStopsAtFloor",
                 {frame(0, 20'000, 0), report(10, 60'000, 100'000)},
                 {.target = 300'000,
                  .acted = 1,
                  .holds = {55'000},
                  .pending = {300'000},
                  .quiet = true,
                  .clip_cut = true,
                  .pacer_rate = 450'000,
                  .log = {"перегрузка: очередь 60 мс, потери 0.0%, приём 0.10 Мбит/с"}},
                 Cc::Own,
                 340'000},
        Scenario{
            "RaiseBelow15ms", {report(0, 14'999, 1'500'000)}, {.target = 1'640'000, .pacer_rate = 2'460'000}},
        Scenario{"NoRaiseAt15ms", {report(0, 15'000, 1'500'000)}, {}},
        Scenario{"NoRaiseAt20ms", {report(0, 20'000, 1'500'000)}, {}},
        Scenario{"NoRaiseWhenReceivingUnderHalf", {report(0, 5'000, 749'999)}, {}},
        Scenario{"RaisesAtLeast200msApart",
                 {report(0, 5'000, 3'000'000), report(199, 5'000, 3'000'000), report(200, 5'000, 3'000'000)},
                 {.target = 1'791'200, .pacer_rate = 2'686'800}},
        Scenario{"RaiseReachingCeilingIsLoggedAndApplied",
                 {report(0, 5'000, 3'000'000)},
                 {.target = 1'600'000,
                  .pending = {1'600'000},
                  .pacer_rate = 2'400'000,
                  .log = {"канал свободен — вверх"}},
                 Cc::Own,
                 1'600'000},
        Scenario{
            "NoRaiseExactly1sAfterCut",
            {report(0, 60'000, 1'500'000), report(1000, 5'000, 3'000'000), report(1001, 5'000, 3'000'000)},
            {.target = 1'397'000,
             .acted = 1,
             .holds = {45'000},
             .pending = {1'275'000},
             .quiet = true,
             .clip_cut = true,
             .pacer_rate = 2'095'500,
             .log = {CUT_60}}},
        Scenario{"KeyframeRepeat1900msCuts",
                 {keyframe(0), keyframe(1900)},
                 {.target = 1'050'000,
                  .pending = {1'050'000},
                  .quiet = true,
                  .keyframes = 2,
                  .pacer_rate = 1'575'000,
                  .log = {"ключевой кадр не доходит — вниз"}}},
        Scenario{"Keyframe2100msLaterDoesNotCut", {keyframe(0), keyframe(2100)}, {.keyframes = 2}},
        Scenario{
            "Keyframe200msLaterIgnored", {keyframe(0), keyframe(200)}, {.keyframes = 1, .kf_ignored = 1}},
        Scenario{"KeyframeWhilePacerBackedUpIgnored",
                 {queue(0, 300'000), keyframe(0), keyframe(1000)},
                 {.keyframes = 1, .kf_ignored = 1}},
        Scenario{"StackModeLeavesRateAlone",
                 {report(0, 60'000, 1'500'000), frame(10, 1000, 90'000), frame(20, 1000, 90'000),
                  keyframe(30), keyframe(1030)},
                 {.local = 1, .keyframes = 2},
                 Cc::Stack},
        Scenario{"OffModeLeavesRateAlone",
                 {report(0, 60'000, 1'500'000), report(2000, 5'000, 9'000'000)},
                 {},
                 Cc::Off}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A default-configured controller with its own pacer, clip rate and capture; links() bundles them
// for the calls that need them.
struct Host {
  FakeClock clock;
  RateControl rc{{}, clock.t0};
  Pacer pacer{clock.t0};
  ClipRate clip{clock.t0};
  RecordingCapture cap;
  HostLinks links() { return {pacer, clip, &cap}; }
};

common::EncodedFrame sized(size_t n, bool key = false, bool ltr = false) {
  return {.data = std::vector<uint8_t>(n), .keyframe = key, .ltr = ltr};
}

// after_write() copies the frame's RTP, capture, encode and extra fields into the timing, and an
// LTR frame marks it as recovery. The send estimate is truncated to whole microseconds.
TEST(SendPath, FrameTimingAnnouncesTheDrainEstimate) {
  Host h;
  h.pacer.queue(Bytes(50'000), std::nullopt);
  common::EncodedFrame f{.data = std::vector<uint8_t>(10),
                         .capture_us = h.clock.us(-30),
                         .encoded_us = h.clock.us(-5),
                         .rtp_ts = 0x1'0000'0005,
                         .extra = 77,
                         .ltr = true};
  FrameTiming t = h.rc.after_write(f, h.clock.at(0), h.clock.us(0), h.links());
  EXPECT_EQ(t.rtp, f.rtp_ts);
  EXPECT_EQ(t.capture_us, f.capture_us);
  EXPECT_EQ(t.encoded_us, f.encoded_us);
  // 400,000 queued bits at 2.25 Mbit/s: 177,777.7 µs.
  EXPECT_EQ(t.expected_send_us, h.clock.us(0) + 177'777);
  EXPECT_EQ(t.extra, 77u);
  EXPECT_TRUE(t.recovery);
}

TEST(SendPath, KeyframeLogWithTheFollowingSizes) {
  Host h;
  int64_t ms = 0;
  for (const auto& f : {sized(100), sized(5000, true), sized(1), sized(2), sized(3), sized(4), sized(5),
                        sized(700, false, true), sized(9)}) {
    h.rc.frame_sent(f, h.clock.at(ms += 500));
  }
  const HostStats& s = h.rc.stats;
  EXPECT_EQ(s.frames_sent, 9u);
  EXPECT_EQ(s.bytes_sent, 5824u);
  EXPECT_EQ(s.keyframes_sent, 1u);
  EXPECT_EQ(s.recovery_sent, 1u);
  ASSERT_EQ(s.keyframe_log.size(), 2u);
  EXPECT_DOUBLE_EQ(s.keyframe_log[0].seconds, 1.0);
  EXPECT_FALSE(s.keyframe_log[0].recovery);
  EXPECT_EQ(s.keyframe_log[0].bytes, 5000u);
  EXPECT_DOUBLE_EQ(s.keyframe_log[1].seconds, 4.0);
  EXPECT_TRUE(s.keyframe_log[1].recovery);
  EXPECT_EQ(s.sizes_after, (std::deque<std::vector<uint64_t>>{{1, 2, 3, 4}, {9}}));
}

// Keyframe i carries i + 1 bytes, so the surviving entries show the oldest being dropped first:
// the front holds n − LOG_CAP + 1. Each monitor switch logs a one-based monitor number and counts
// a width change.
TEST(SendPath, LogsStayBoundedAndAligned) {
  Host h;
  const size_t n = HostStats::LOG_CAP + 10;
  for (size_t i = 0; i < n; ++i) {
    h.rc.frame_sent(sized(i + 1, true), h.clock.at(0));
    h.rc.frame_sent(sized(1), h.clock.at(0));
    h.rc.monitor_switched(h.clock.at(0), 1);
  }
  const HostStats& s = h.rc.stats;
  ASSERT_EQ(s.keyframe_log.size(), HostStats::LOG_CAP);
  ASSERT_EQ(s.sizes_after.size(), HostStats::LOG_CAP);
  EXPECT_EQ(s.keyframe_log.back().bytes, n);
  EXPECT_EQ(s.keyframe_log.front().bytes, n - HostStats::LOG_CAP + 1);
  EXPECT_EQ(s.bitrate_log.size(), HostStats::LOG_CAP);
  EXPECT_EQ(s.bitrate_log.back().text, "монитор 2");
  EXPECT_EQ(s.width_changes, n);
}

// Stack mode hands 0.85 × the estimate to the capture, clamped to the range 300,000 to 6,000,000,
// and skips values within a tenth of the last one applied. So 4,000,000 gives 3,400,000, 100,000
// gives 300,000, and 1e12 gives 6,000,000. The target bit rate itself stays untouched.
TEST(SendPath, StackModeFollowsTheStackEstimate) {
  struct Step {
    double estimate;
    std::optional<uint64_t> applied;  // handed to the capture
  };
  FakeClock clock;
  RateControl rc({.cc = Cc::Stack}, clock.t0);
  RecordingCapture cap;
  std::vector<uint64_t> expected;
  for (auto s : std::vector<Step>{{3'400'000, std::nullopt},  // 2.89 Mbit/s: within a tenth of 3
                                  {4'000'000, 3'400'000},
                                  {100'000, 300'000},
                                  {1e12, 6'000'000},
                                  {7'058'823.1, std::nullopt}}) {  // 5,999,999: within a tenth
    rc.on_estimate(s.estimate, clock.at(0), &cap);
    if (s.applied) expected.push_back(*s.applied);
  }
  EXPECT_EQ(cap.pending, expected);
  EXPECT_EQ(rc.state().target_bitrate, 1'500'000u);

  // In the controller's own mode a stack estimate is not passed on to the capture.
  RateControl own({}, clock.t0);
  RecordingCapture cap2;
  own.on_estimate(100'000, clock.at(0), &cap2);
  EXPECT_TRUE(cap2.pending.empty());
}

}  // namespace
