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

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
  Cc cc = Cc::Own;
  uint64_t max_bitrate = 6'000'000;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class RateScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(RateScenario, Runs) {
  const Scenario& sc = GetParam();
  FakeClock clock;
  RateControl rc({.cc = sc.cc, .max_bitrate = sc.max_bitrate}, clock.t0);
  Pacer pacer(clock.t0);
  ClipRate clip(clock.t0);
  RecordingCapture cap;
  HostLinks links{pacer, clip, &cap};
  uint64_t rtp = 0;
  for (const Step& s : sc.steps) {
    const Instant now = clock.at(s.at_ms);
    const uint64_t now_us = clock.us(s.at_ms);
    switch (s.kind) {
      case Step::Report:
        rc.on_feedback(now, now_us, {s.a, s.b, 0}, links);
        break;
      case Step::Frame: {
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

const std::string CUT_60 = "перегрузка: очередь 60 мс, потери 0.0%, приём 1.50 Мбит/с";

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
