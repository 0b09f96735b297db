// The operator's measurements: feedback values, keyframe requests, decoded acknowledgements and
// the bounds of the per-frame records; the byte layout of the rate-control messages.
#include "tav_engine/sendpath/receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fakes.h"

using namespace tav_engine;
using namespace sendpath_test;
using namespace std::chrono_literals;

namespace {

// Frames crossing a link to a host whose clock runs three days ahead of the operator's.
struct Link {
  static constexpr uint64_t HOST_AHEAD_US = 3ull * 86'400 * 1'000'000;

  // A frame received at `ms` that the host expected to send `one_way_us` earlier.
  void frame(int64_t ms, uint64_t one_way_us, uint64_t size = 1000, bool with_timing = true) {
    const uint64_t recv = c.us(ms);
    ++key;
    r.on_video_frame(key, recv, size, false);
    if (with_timing) timing(key, recv + HOST_AHEAD_US - one_way_us);
  }
  void timing(uint32_t k, uint64_t sent_us, uint64_t extra = 0, bool recovery = false) {
    r.on_timing({.rtp = (uint64_t{0xAB} << 32) | k,
                 .expected_send_us = sent_us,
                 .extra = extra,
                 .recovery = recovery});
  }
  std::optional<FeedbackValues> tick(int64_t ms, std::optional<float> loss = {}) {
    return r.feedback(c.at(ms), c.us(ms), true, loss);
  }

  FakeClock c;
  ReceiveState r;
  uint32_t key = 0;
};

TEST(Feedback, QueueDelayFromTheNewestFrames) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> frames;  // (ms, one-way µs)
    uint64_t delay;
  };
  const std::vector<std::pair<int64_t, uint64_t>> six_late = {{900, 50'000}, {910, 50'000}, {920, 50'000},
                                                              {930, 50'000}, {940, 50'000}, {950, 50'000}};
  auto with = [&](std::pair<int64_t, uint64_t> first) {
    std::vector<std::pair<int64_t, uint64_t>> v{first};
    v.insert(v.end(), six_late.begin(), six_late.end());
    return v;
  };
  for (const auto& c : std::vector<Case>{
           {"seventh 200 ms old still counts", with({790, 20'000}), 0},
           {"seventh 201 ms old does not", with({789, 20'000}), 30'000},
           // Few frames, as on a narrow link: what arrived long ago says nothing of the queue now.
           {"the newest counts whatever its age", {{100, 20'000}, {400, 45'000}}, 25'000},
           {"older ones only from the last 200 ms",
            {{100, 20'000}, {700, 30'000}, {780, 40'000}, {800, 35'000}},
            15'000},
       }) {
    Link l;
    for (auto [ms, one_way] : c.frames) l.frame(ms, one_way);
    auto fb = l.tick(990);
    ASSERT_TRUE(fb) << c.name;
    EXPECT_EQ(fb->delay_us, c.delay) << c.name;
  }
}

TEST(Feedback, BaseIsTheSmallestSampleOfTheLast10s) {
  Link l;
  l.frame(0, 10'000);
  ASSERT_TRUE(l.tick(0));
  l.frame(5000, 25'000);
  EXPECT_EQ(l.tick(5000)->delay_us, 15'000u);
  l.frame(10'000, 25'000);
  EXPECT_EQ(l.tick(10'000)->delay_us, 15'000u);  // the first sample is exactly 10 s old: kept
  l.frame(10'001, 25'000);
  EXPECT_EQ(l.tick(10'001)->delay_us, 0u);  // now it left; the base is 25 ms
}

TEST(Feedback, NothingToReport) {
  Link l;
  EXPECT_FALSE(l.tick(0));  // nothing received
  l.frame(10, 20'000, 1000, false);
  EXPECT_FALSE(l.tick(100));  // no timing yet: no sample
  l.timing(l.key, l.c.us(10) + Link::HOST_AHEAD_US - 20'000);
  EXPECT_TRUE(l.tick(200));
  // The frame left the 1 s window: samples remain in the history but no frame to measure.
  EXPECT_FALSE(l.tick(1011));
}

TEST(Feedback, ClosedChannelStillStartsThePeriod) {
  Link l;
  EXPECT_TRUE(l.r.tick_due(l.c.at(0)));
  l.frame(0, 20'000);
  EXPECT_FALSE(l.r.feedback(l.c.at(0), l.c.us(0), false, {}));
  EXPECT_FALSE(l.r.tick_due(l.c.at(99)));
  EXPECT_TRUE(l.r.tick_due(l.c.at(100)));
  EXPECT_EQ(l.r.feedback_sent, 0u);
}

TEST(Feedback, ReceiveRateOverHalfASecond) {
  Link l;
  l.frame(499, 20'000, 1000);
  l.frame(500, 20'000, 2000);
  l.frame(900, 20'000, 3000);
  EXPECT_EQ(l.tick(1000)->recv_rate, 16u * 5000);
}

TEST(Feedback, LossInPartsPerMillion) {
  struct Case {
    std::optional<float> loss;
    uint64_t ppm;
  };
  for (auto c : std::vector<Case>{{std::nullopt, 0},
                                  {0.125f, 125'000},
                                  {1.0f, 1'000'000},
                                  {std::nanf(""), 0},
                                  {-0.5f, 0},
                                  {1e30f, UINT64_MAX}}) {
    Link l;
    l.frame(0, 20'000);
    EXPECT_EQ(l.tick(10, c.loss)->loss_ppm, c.ppm);
  }
}

TEST(Feedback, CountsCongestedReportsAbove40ms) {
  Link l;
  l.frame(0, 10'000);
  ASSERT_TRUE(l.tick(0));  // the base sample
  struct Batch {
    int64_t from_ms;
    uint64_t one_way;
  };
  for (auto b : {Batch{1100, 50'000}, Batch{1500, 50'001}}) {
    for (int64_t i = 0; i < 6; ++i) l.frame(b.from_ms + 10 * i, b.one_way);
    EXPECT_EQ(l.tick(b.from_ms + 50)->delay_us, b.one_way - 10'000);
  }
  EXPECT_EQ(l.r.feedback_sent, 3u);
  EXPECT_EQ(l.r.feedback_congested, 1u);
}

TEST(KeyframeRequest, SpacedOneSecondOr300msAfterAnAnswer) {
  struct Step {
    int64_t ms;
    enum { Request, KeyframeArrives } what;
    bool sent = false;
  };
  ReceiveState r;
  FakeClock c;
  for (auto s : std::vector<Step>{{0, Step::Request, true},
                                  {999, Step::Request, false},
                                  {1000, Step::Request, true},
                                  {1100, Step::KeyframeArrives},
                                  {1299, Step::Request, false},
                                  {1300, Step::Request, true},
                                  {1600, Step::Request, false},
                                  {2300, Step::Request, true}}) {
    if (s.what == Step::KeyframeArrives) {
      r.on_video_frame(9, c.us(s.ms), 100, true);
      continue;
    }
    EXPECT_EQ(r.request_keyframe(c.at(s.ms), true), s.sent) << s.ms;
  }
}

TEST(KeyframeRequest, WithoutVideoNothingGoesOutAndNothingIsHeldBack) {
  ReceiveState r;
  FakeClock c;
  EXPECT_FALSE(r.request_keyframe(c.at(0), false));
  EXPECT_TRUE(r.request_keyframe(c.at(1), true));
}

TEST(KeyframeRequest, DecoderErrorsAskOncePerRise) {
  struct Step {
    int64_t ms;
    uint64_t errors;
    bool sent;
  };
  ReceiveState r;
  FakeClock c;
  for (auto s : std::vector<Step>{{0, 0, false},
                                  {100, 2, true},
                                  {600, 3, false},  // within the spacing: swallowed, not retried
                                  {1200, 3, false},
                                  {1300, 4, true}}) {
    EXPECT_EQ(r.check_decoder(s.errors, c.at(s.ms), true), s.sent) << s.ms;
  }
  EXPECT_EQ(r.kf_by_decoder, 2u);
}

// Video packets arriving every 100 ms tick (1,000 bytes each time) while frames do or do not
// complete; what the stall rule asks for at each tick.
struct Trickle {
  struct Tick {
    int64_t ms;
    bool keyframe;
    std::optional<uint64_t> delay_us;  // the congested report, if one is due
  };
  FakeClock c;
  ReceiveState r;
  uint64_t packets = 0, bytes = 0;
  ReceiveState::Stall at(int64_t ms, bool packets_arrive = true, bool meta_open = true) {
    if (packets_arrive) packets += 1, bytes += 1000;
    return r.check_stall(c.at(ms), c.us(ms), packets, bytes, meta_open, true, 0.25f);
  }
};

TEST(Stall, PacketsWithoutFramesAskForAKeyframeAndReportCongestion) {
  struct Case {
    const char* name;
    std::vector<int64_t> frames_at;    // a whole frame arrives just before these ticks
    std::vector<int64_t> quiet;        // no packets at these ticks
    std::optional<int64_t> wait_from;  // from here every tick with packets, 1 s on, reports
    std::vector<int64_t> keyframes;    // ticks that also ask for a keyframe
  };
  std::vector<int64_t> spell;
  for (int64_t t = 100; t <= 1100; t += 100) spell.push_back(t);
  for (const auto& c : std::vector<Case>{
           {"frames never complete", {}, {}, 0, {1000, 2000}},
           {"a frame restarts the wait", {900}, {}, 900, {1900}},
           {"frames keep completing", {300, 600, 900, 1200, 1500, 1800, 2100}, {}, std::nullopt, {}},
           // Short pauses (the host holding its encoder) do not end the wait ...
           {"short pause", {}, {500, 600, 700, 1300}, 0, {1000, 2000}},
           // ... but packets after a quiet spell (a still screen) start it afresh.
           {"quiet spell", {}, spell, 1200, {2200}},
       }) {
    SCOPED_TRACE(c.name);
    auto has = [](const std::vector<int64_t>& v, int64_t t) {
      return std::find(v.begin(), v.end(), t) != v.end();
    };
    Trickle t;
    for (int64_t ms = 0; ms <= 2200; ms += 100) {
      if (has(c.frames_at, ms)) t.r.on_video_frame(static_cast<uint32_t>(ms), t.c.us(ms), 500, false);
      const bool quiet = has(c.quiet, ms);
      const auto s = t.at(ms, !quiet);
      const bool due = !quiet && c.wait_from && ms - *c.wait_from >= 1000;
      EXPECT_EQ(s.keyframe, has(c.keyframes, ms)) << ms;
      ASSERT_EQ(s.report.has_value(), due) << ms;
      if (due) {
        EXPECT_EQ(s.report->delay_us, static_cast<uint64_t>(ms - *c.wait_from) * 1000) << ms;
      }
    }
  }
}

TEST(Stall, TheReportCarriesWhatArrivedAndCountsAsCongested) {
  Trickle t;
  for (int64_t ms = 0; ms < 1000; ms += 100) EXPECT_FALSE(t.at(ms).report);
  const auto s = t.at(1000);
  ASSERT_TRUE(s.report);
  // 16 × the bytes of the last 500 ms: the ticks at 500 .. 1000 ms.
  EXPECT_EQ(s.report->recv_rate, 16u * 6000);
  EXPECT_EQ(s.report->loss_ppm, 250'000u);
  EXPECT_GT(s.report->delay_us, 40'000u);  // the host reads it as congestion
  EXPECT_EQ(t.r.feedback_sent, 1u);
  EXPECT_EQ(t.r.feedback_congested, 1u);
  EXPECT_EQ(t.r.stalls, 1u);

  // With "meta" closed only the keyframe request goes out; without a writable video media not
  // even that.
  Trickle closed;
  for (int64_t ms = 0; ms < 1000; ms += 100) closed.at(ms, true, false);
  const auto k = closed.at(1000, true, false);
  EXPECT_TRUE(k.keyframe);
  EXPECT_FALSE(k.report);
  EXPECT_EQ(closed.r.feedback_sent, 0u);
  Trickle blind;
  for (int64_t ms = 0; ms <= 1000; ms += 100) {
    blind.packets += 1;
    EXPECT_FALSE(
        blind.r.check_stall(blind.c.at(ms), blind.c.us(ms), blind.packets, 0, true, false, {}).keyframe);
  }
}

TEST(DecodedAck, AcknowledgesEachExtraOnce) {
  Link l;
  l.timing(1, 0, 11);
  l.timing(2, 0, 0, true);
  l.timing(3, 0, 33);
  win::DecodedList list;
  list.items = {{.rtp = 1}, {.rtp = 2}, {.rtp = 3}, {.rtp = 1}};
  ASSERT_TRUE(l.r.request_keyframe(l.c.at(0), true));
  EXPECT_FALSE(l.r.kf_answered());
  EXPECT_EQ(l.r.ack_decoded(list, true), (std::vector<uint64_t>{11, 33}));
  EXPECT_TRUE(l.r.kf_answered());  // the recovery frame 2 was decoded
  EXPECT_TRUE(l.r.ack_decoded(list, true).empty());

  l.timing(4, 0, 44);
  list.items.push_back({.rtp = 4});
  EXPECT_TRUE(l.r.ack_decoded(list, false).empty());  // "meta" closed: kept for later
  EXPECT_EQ(l.r.ack_decoded(list, true), std::vector<uint64_t>{44});
  EXPECT_EQ(l.r.acks_sent, 3u);
}

TEST(Bounds, DecodedListStaysShortAndEveryPictureIsCounted) {
  Link l;
  win::DecodedList list;
  // "meta" closed: the newest records wait for their acknowledgement, older ones are counted.
  const size_t n = ReceiveState::KEEP_DECODED + ReceiveState::KEEP_DECODED / 4 + 1;
  for (size_t i = 0; i < n; ++i) list.items.push_back({.rtp = i, .recv_us = i, .decoded_us = i + 5});
  l.r.ack_decoded(list, false);
  ASSERT_EQ(list.items.size(), ReceiveState::KEEP_DECODED);
  EXPECT_EQ(list.items.back().rtp, n - 1);
  // "meta" open: everything is taken at each tick.
  l.timing(7, 0, 77);
  list.items.push_back({.rtp = 7, .recv_us = 0, .decoded_us = 5});
  EXPECT_EQ(l.r.ack_decoded(list, true), std::vector<uint64_t>{77});
  EXPECT_TRUE(list.items.empty());
  // Counted once they waited long enough for their timing and shown time; of a flood, only the
  // newest MAX_PENDING wait.
  l.r.settle_decoded(DecodedStats::SETTLE_US - 1, 0, false);
  EXPECT_EQ(l.r.decoded_stats().pending(), DecodedStats::MAX_PENDING);
  EXPECT_EQ(l.r.decoded_stats().decoded(), n + 1 - DecodedStats::MAX_PENDING);
  l.r.settle_decoded(DecodedStats::SETTLE_US + n + 5, 0, false);
  EXPECT_EQ(l.r.decoded_stats().decoded(), n + 1);
  EXPECT_EQ(l.r.decoded_stats().pending(), 0u);
  const Summary decode = l.r.decoded_stats().stage(Stage::Decode).summary();
  EXPECT_DOUBLE_EQ(decode.max, 0.005);
}

TEST(DecodedStats, WaitsForTheClockOffsetThenCountsWhatIsKnown) {
  Link l;
  l.timing(1, 1'000'000);
  win::DecodedList list;
  list.items = {{.rtp = 1, .recv_us = 100, .decoded_us = 200}, {.rtp = 2, .recv_us = 300, .decoded_us = 400}};
  l.r.take_decoded(list);
  EXPECT_TRUE(list.items.empty());
  // Without an offset the pictures wait longer, at most OFFSET_WAIT_US more.
  l.r.settle_decoded(DecodedStats::SETTLE_US + 1'000, std::nullopt, false);
  EXPECT_EQ(l.r.decoded_stats().pending(), 2u);
  l.r.settle_decoded(DecodedStats::SETTLE_US + DecodedStats::OFFSET_WAIT_US + 400, std::nullopt, false);
  EXPECT_EQ(l.r.decoded_stats().pending(), 0u);
  const DecodedStats& s = l.r.decoded_stats();
  EXPECT_EQ(s.stage(Stage::Decode).count(), 2u);
  EXPECT_EQ(s.stage(Stage::Network).count(), 1u);      // only picture 1 has its frame's timing
  EXPECT_EQ(s.stage(Stage::WindowDelay).count(), 0u);  // never shown
  EXPECT_EQ(s.shift_to(500), 500);  // counted with no offset, so the final one moves them all
}

TEST(DecodedStats, TooManyWaitingPicturesAreCountedAtOnce) {
  Link l;
  win::DecodedList list;
  for (uint64_t i = 0; i < DecodedStats::MAX_PENDING + 10; ++i)
    list.items.push_back({.rtp = i, .decoded_us = 1});
  l.r.take_decoded(list);
  l.r.settle_decoded(1, 0, false);
  EXPECT_EQ(l.r.decoded_stats().pending(), DecodedStats::MAX_PENDING);
  EXPECT_EQ(l.r.decoded_stats().decoded(), 10u);
}

TEST(Bounds, PerFrameRecordsKeepTheNewestKeys) {
  Link l;
  const uint32_t n = ReceiveState::KEEP_FRAMES * 3;
  for (uint32_t k = 1; k <= n; ++k) {
    l.timing(k, k, k, true);
    l.r.on_video_frame(k, 0, 1, true);
  }
  EXPECT_EQ(l.r.timing(1), nullptr);
  EXPECT_FALSE(l.r.is_keyframe(1));
  EXPECT_FALSE(l.r.is_recovery(1));
  ASSERT_NE(l.r.timing(n), nullptr);
  EXPECT_EQ(l.r.timing(n)->sent_us, n);
  EXPECT_TRUE(l.r.is_keyframe(n));
  EXPECT_TRUE(l.r.is_recovery(n));
}

TEST(Bounds, BoundedKeysForgetsByAgeOfLastStore) {
  BoundedKeys<int> m(3);
  for (uint32_t k : {1, 2, 3, 4}) m.put(k, static_cast<int>(k));
  EXPECT_FALSE(m.contains(1));
  m.put(2, 20);  // stored again: now the newest
  m.put(5, 5);
  m.put(6, 6);
  EXPECT_FALSE(m.contains(3));
  EXPECT_FALSE(m.contains(4));
  ASSERT_NE(m.find(2), nullptr);
  EXPECT_EQ(*m.find(2), 20);
  EXPECT_EQ(m.take(5), 5);
  EXPECT_FALSE(m.contains(5));
  EXPECT_EQ(m.size(), 2u);
}

TEST(Messages, FeedbackAndAckLayout) {
  const Bytes fb = feedback_msg({0x0102, 0x030405, 0x06});
  EXPECT_EQ(fb, (Bytes{4, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 6}));
  EXPECT_EQ(parse_feedback(fb), (FeedbackValues{0x0102, 0x030405, 0x06}));
  Bytes longer = fb;
  longer.push_back(0);
  EXPECT_FALSE(parse_feedback(longer));
  EXPECT_FALSE(parse_feedback(std::span(fb).first(24)));
  Bytes other = fb;
  other[0] = 5;
  EXPECT_FALSE(parse_feedback(other));
  EXPECT_EQ(decoded_ack_msg(0x0102030405060708), (Bytes{5, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
