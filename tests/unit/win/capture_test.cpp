#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "pictures.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/convert.h"
#include "tav_engine/win/decoder.h"

namespace {

using namespace tav_engine;
using Bytes = std::vector<uint8_t>;

struct Encoded {
  uint64_t time_us;
  bool keyframe;
};

// Encoder calls as seen by a fake: every picture gives one unit.
struct Log {
  std::vector<Encoded> calls;
  std::vector<uint32_t> bitrates;
  Bytes picture;  // the last picture encoded
  int stale = 0;  // rows said to be unchanged that had changed
  int created = 0;
  bool refuse_next = false;
};

struct FakeEncoder : win::EncoderBackend {
  FakeEncoder(Log* log, size_t w, size_t h) : log(log), w(w), h(h) {}
  Result<std::vector<win::EncodedUnit>> encode(std::span<const uint8_t> nv12, uint64_t t, bool key,
                                               win::ChangedRows changed) override {
    log->calls.push_back({t, key});
    log->picture.assign(nv12.begin(), nv12.end());
    // Rows said to be unchanged must be what this encoder was given before.
    for (size_t r = 0; !prev.empty() && r < h; ++r) {
      if (r >= changed.first && r < changed.end) continue;
      log->stale += !std::equal(&nv12[r * w], &nv12[(r + 1) * w], &prev[r * w]);
      const size_t c = w * h + r / 2 * w;  // the chroma row of this row pair
      if (r / 2 < changed.first / 2 || r / 2 >= (std::min(changed.end, h) + 1) / 2)
        log->stale += !std::equal(&nv12[c], &nv12[c + w], &prev[c]);
    }
    prev = log->picture;
    return std::vector<win::EncodedUnit>{{{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)}, key, t}};
  }
  std::vector<uint8_t> sequence_header() override { return {}; }
  void set_bitrate(uint32_t bps) override { log->bitrates.push_back(bps); }
  Log* log;
  size_t w, h;
  Bytes prev;
};

struct FakeGrabber : win::Grabber {
  FakeGrabber(uint32_t w, uint32_t h, std::deque<win::Band>* bands) : pixels(4 * w * h, 0x80), bands(bands) {}
  Result<win::Band> grab() override {
    if (during) std::exchange(during, nullptr)();
    if (bands->empty()) return win::Band{};
    auto b = bands->front();
    bands->pop_front();
    return b;
  }
  std::span<const uint8_t> picture() const override { return pixels; }
  void add_convert_time(uint64_t) override {}
  Bytes pixels;
  std::deque<win::Band>* bands;
  std::function<void()> during;  // runs once inside the next grab
};

constexpr uint64_t T0 = 50'000'000;

using MakeGrabber = std::function<std::unique_ptr<win::Grabber>(uint32_t w, uint32_t h)>;

struct Rig {
  explicit Rig(std::vector<win::Monitor> mons = {{7, 0, 0, 64, 48, true}}, int32_t fps = 30,
               MakeGrabber make = {}, win::EncoderFactory encoder = {}, uint32_t bitrate = 1'000'000) {
    win::CaptureParts p;
    p.now = [this] { return clock; };
    p.sleep_until = [this](uint64_t t) { clock = std::max(clock, t); };
    p.monitors = [mons] { return mons; };
    p.screen_size = [] { return Result<std::pair<uint32_t, uint32_t>>(std::pair{32u, 16u}); };
    p.grabber = [this, make](uint32_t w, uint32_t h) -> Result<std::unique_ptr<win::Grabber>> {
      if (make) return make(w, h);
      auto g = std::make_unique<FakeGrabber>(w, h, &bands);
      grabber = g.get();
      return std::unique_ptr<win::Grabber>(std::move(g));
    };
    if (encoder) p.encoder = encoder;
    if (!encoder)
      p.encoder = [this](uint32_t w, uint32_t h, uint32_t fps, uint32_t, bool) -> Result<win::Encoder> {
        if (log.refuse_next) return fail("no encoder");
        ++log.created;
        return win::Encoder(std::make_unique<FakeEncoder>(&log, w, h), "fake", {}, false, w, h, fps);
      };
    p.thread = false;
    auto c = win::Capture::start(
        1920, 1920, fps, bitrate, [this](common::EncodedFrame f) { frames.push_back(f); }, std::move(p));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    cap = std::move(*c);
  }
  // One capture period in which the picture changed.
  void new_picture() {
    bands.push_back({true, 0, 48});
    cap->run_once();
  }
  win::Flags& flags() { return cap->flags(); }
  uint64_t clock = T0;
  std::deque<win::Band> bands;
  FakeGrabber* grabber = nullptr;
  Log log;
  std::vector<common::EncodedFrame> frames;
  std::unique_ptr<win::Capture> cap;
};

TEST(Capture, MonitorChoice) {
  const std::vector<win::Monitor> two = {{1, 0, 0, 64, 48, true}, {2, 64, 0, 32, 16, false}};
  struct Case {
    unsigned index;
    std::vector<win::Monitor> mons;
    uint64_t handle;
    uint64_t width;
  } cases[] = {{1, two, 2, 32}, {3, two, 1, 64}, {0, {}, 0, 32}};
  for (const Case& c : cases) {
    common::MONITOR = c.index;
    Rig rig(c.mons);
    EXPECT_EQ(rig.cap->source_width(), c.width) << c.index;
    const auto cap = win::CAPTURED.get();
    EXPECT_EQ(cap.has_value(), !c.mons.empty());
    if (cap) {
      EXPECT_EQ(cap->handle, c.handle);
    }
  }
  common::MONITOR = 0;
}

TEST(Capture, StillScreenIsNotEncodedAgain) {
  Rig rig;
  rig.new_picture();
  rig.clock += 33'333;
  rig.cap->run_once();  // no change
  ASSERT_EQ(rig.frames.size(), 1u);
  const auto& f = rig.frames[0];
  EXPECT_EQ(f.capture_us, T0);
  EXPECT_EQ(f.rtp_ts, 0u);
  rig.clock += 1'000'000;
  rig.new_picture();
  EXPECT_EQ(rig.frames.back().capture_us, T0 + 1'033'333);
  EXPECT_EQ(rig.frames.back().rtp_ts, 1'033'333u * 9 / 100);
}

// A picture taken during a pause waits; the flush after the pause encodes it with its own time
// and serves a waiting keyframe request completely.
TEST(Capture, PauseAndFlush) {
  Rig rig;
  rig.new_picture();
  rig.flags().hold_until = T0 + 500'000;
  rig.clock = T0 + 100'000;
  rig.new_picture();
  EXPECT_EQ(rig.log.calls.size(), 1u);
  EXPECT_TRUE(rig.flags().held);
  EXPECT_EQ(rig.flags().skipped, 1u);
  rig.flags().keyframe = true;
  rig.flags().keyframe_at = T0 + 150'000;
  rig.clock = T0 + 499'999;
  rig.cap->flush_skipped();
  EXPECT_EQ(rig.log.calls.size(), 1u);
  rig.clock = T0 + 500'000;
  rig.cap->flush_skipped();
  ASSERT_EQ(rig.log.calls.size(), 2u);
  EXPECT_EQ(rig.log.calls[1].time_us, 100'000u);
  EXPECT_TRUE(rig.log.calls[1].keyframe);
  EXPECT_FALSE(rig.flags().held);
  EXPECT_EQ(rig.flags().keyframe_at, 0u);
  rig.cap->flush_skipped();
  EXPECT_EQ(rig.log.calls.size(), 2u);
}

TEST(Capture, KeyframeFromLastPicture) {
  struct Case {
    uint64_t age;
    bool served;
  } cases[] = {{29'999, false}, {30'000, true}};
  for (const Case& c : cases) {
    Rig rig;
    rig.new_picture();
    rig.flags().keyframe = true;
    rig.flags().keyframe_at = T0 + 10'000;
    rig.clock = T0 + 10'000 + c.age;
    rig.cap->refresh_keyframe();
    ASSERT_EQ(rig.log.calls.size(), c.served ? 2u : 1u) << c.age;
    EXPECT_EQ(rig.flags().keyframe_at, c.served ? 0u : T0 + 10'000);
    if (c.served) {
      EXPECT_TRUE(rig.log.calls[1].keyframe);
      EXPECT_EQ(rig.log.calls[1].time_us, 10'000 + c.age);
    }
  }
}

// A still picture is encoded again at most five times, more than 79,999 us apart; a new picture
// allows five more.
TEST(Capture, PolishLimits) {
  Rig rig;
  rig.new_picture();
  rig.clock += 79'999;
  rig.cap->polish();
  EXPECT_EQ(rig.log.calls.size(), 1u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rig.cap->polish_pending(), i < 5);
    rig.clock += 80'000;
    rig.cap->polish();
  }
  EXPECT_EQ(rig.log.calls.size(), 6u);
  rig.new_picture();
  EXPECT_TRUE(rig.cap->polish_pending());
  rig.flags().hold_until = rig.clock + 1'000'000;  // paused: nothing
  rig.clock += 100'000;
  rig.cap->polish();
  EXPECT_EQ(rig.log.calls.size(), 7u);
}

// A refinement that the session encodes while a changed picture is being grabbed comes first in
// the stream, and the picture after it.
TEST(Capture, StreamTimesOnlyRise) {
  Rig rig;
  rig.new_picture();
  rig.clock += 100'000;
  rig.grabber->during = [&] {
    rig.clock += 5'000;
    rig.cap->polish();
  };
  rig.new_picture();
  ASSERT_EQ(rig.frames.size(), 3u);
  EXPECT_EQ(rig.frames[1].capture_us, T0 + 105'000);
  EXPECT_GT(rig.frames[2].rtp_ts, rig.frames[1].rtp_ts);
}

TEST(Capture, SetWidth) {
  struct Case {
    uint64_t width;
    std::optional<std::pair<uint64_t, uint64_t>> result;
    int created;
  } cases[] = {
      {64, std::nullopt, 1}, {65, std::nullopt, 1}, {4000, std::nullopt, 1}, {32, std::pair{32, 24}, 2}};
  for (const Case& c : cases) {
    Rig rig;
    EXPECT_EQ(rig.cap->set_width(c.width), c.result) << c.width;
    EXPECT_EQ(rig.log.created, c.created) << c.width;
  }
  // A new size converts the next picture at that size; a failed rebuild keeps the encoder and
  // the waiting bit rate.
  Rig rig;
  rig.new_picture();
  ASSERT_TRUE(rig.cap->set_width(32));
  rig.cap->run_once();  // the size changed: converted and encoded again without a grab change
  EXPECT_EQ(rig.log.calls.size(), 2u);
  rig.flags().pending_bitrate = 300'000;
  rig.log.refuse_next = true;
  EXPECT_EQ(rig.cap->set_width(16), std::nullopt);
  EXPECT_EQ(rig.flags().pending_bitrate, 300'000u);
  rig.new_picture();
  EXPECT_EQ(rig.log.bitrates, std::vector<uint32_t>{300'000});
}

}  // namespace

namespace {

// Only the changed band is converted and handed over, yet the encoder always gets the whole
// picture as it is now: across size changes, and when the size changes while a picture is grabbed
// (that picture is not posted, and the next one goes whole even at the old size).
TEST(Capture, BandsReachTheEncoderExactly) {
  Rig rig;
  rig.new_picture();
  std::mt19937 rng(3);
  auto check = [&](const char* what, int round) {
    const auto [w, h] = win::encode_size(64, 48, rig.log.picture.size() == 32 * 24 * 3 / 2 ? 32 : 64);
    Bytes want(w * h * 3 / 2);
    win::bgra_to_nv12_rows(rig.grabber->pixels, 4 * 64, 64, 48, w, h, want, 0, h);
    ASSERT_EQ(rig.log.picture, want) << what << " " << round;
  };
  for (int round = 0; round < 100; ++round) {
    const uint32_t r0 = rng() % 48, r1 = r0 + 1 + rng() % (48 - r0);
    for (size_t i = 4 * 64 * r0; i < 4 * 64 * r1; ++i) rig.grabber->pixels[i] = static_cast<uint8_t>(rng());
    if (round % 10 == 3) rig.cap->set_width(rig.log.picture.size() == 32 * 24 * 3 / 2 ? 64 : 32);
    rig.bands.push_back({true, r0, r1});
    const size_t calls = rig.log.calls.size();
    rig.cap->run_once();
    ASSERT_EQ(rig.log.calls.size(), calls + 1) << round;
    check("band", round);
  }
  // The size changes during the grab and changes back before the next period.
  const uint64_t w = rig.log.picture.size() == 32 * 24 * 3 / 2 ? 32 : 64;
  rig.grabber->during = [&] { rig.cap->set_width(w == 32 ? 64 : 32); };
  std::fill_n(rig.grabber->pixels.begin() + 4 * 64 * 10, 4 * 64 * 3, 0x11);
  rig.bands.push_back({true, 10, 13});
  const size_t calls = rig.log.calls.size();
  rig.cap->run_once();
  EXPECT_EQ(rig.log.calls.size(), calls);
  rig.cap->set_width(w);
  rig.cap->run_once();  // no new change
  ASSERT_EQ(rig.log.calls.size(), calls + 1);
  check("after a size change during the grab", 0);
  // Refinements and keyframes from the last picture in between: nothing changed for them.
  for (int i = 0; i < 3; ++i) {
    rig.clock += 100'000;
    rig.cap->polish();
  }
  rig.bands.push_back({true, 40, 41});
  std::fill_n(rig.grabber->pixels.begin() + 4 * 64 * 40, 4 * 64, 0x77);
  rig.cap->run_once();
  check("after refinements", 0);
  // Two bands held back during a pause reach the encoder together.
  rig.flags().hold_until = rig.clock + 1'000'000;
  for (uint32_t row : {5u, 30u}) {
    rig.bands.push_back({true, row, row + 2});
    std::fill_n(rig.grabber->pixels.begin() + 4 * 64 * row, 4 * 64 * 2, 0x22);
    rig.cap->run_once();
  }
  rig.clock += 1'000'000;
  rig.cap->flush_skipped();
  check("after a pause", 0);
  EXPECT_EQ(rig.log.stale, 0);
}

}  // namespace

namespace {

// A screen that is drawn on at given times. With reports, the display tells of each drawing as
// it happens; without them, only a grab finds it.
struct DrawnScreen : win::Grabber {
  DrawnScreen(uint64_t* clock, std::vector<uint64_t> drawn, bool reports, uint32_t w, uint32_t h)
      : clock(clock), drawn(std::move(drawn)), reports(reports), pixels(4 * w * h, 0x80) {}
  Result<win::Band> grab() override {
    grabs.push_back(*clock);
    bool changed = false;
    for (; next < drawn.size() && drawn[next] <= *clock; ++next) changed = true;
    return changed ? win::Band{true, 0, 48} : win::Band{};
  }
  std::optional<bool> wait_change(uint64_t timeout_us) override {
    if (!reports) return std::nullopt;
    if (next < drawn.size() && drawn[next] <= *clock + timeout_us) {
      *clock = std::max(*clock, drawn[next]);
      return true;
    }
    *clock += timeout_us;
    return false;
  }
  std::span<const uint8_t> picture() const override { return pixels; }
  void add_convert_time(uint64_t) override {}
  uint64_t* clock;
  std::vector<uint64_t> drawn;
  bool reports;
  size_t next = 0;
  std::vector<uint64_t> grabs;
  Bytes pixels;
};

struct PacedRig {
  PacedRig(std::vector<uint64_t> drawn, bool reports, int32_t fps = 60)
      : rig({{7, 0, 0, 64, 48, true}}, fps, [this, drawn, reports](uint32_t w, uint32_t h) {
          auto g = std::make_unique<DrawnScreen>(&rig.clock, drawn, reports, w, h);
          screen = g.get();
          return g;
        }) {}
  // Runs the capture thread's turns until its clock reaches `until`.
  void run(uint64_t until) {
    for (int turns = 0; rig.clock < until; ++turns) {
      ASSERT_LT(turns, 100'000) << "the capture does not wait";
      ASSERT_TRUE(rig.cap->run_turn());
    }
  }
  std::vector<uint64_t> times() const {
    std::vector<uint64_t> t;
    for (const auto& f : rig.frames) t.push_back(f.capture_us);
    return t;
  }
  Rig rig;
  DrawnScreen* screen = nullptr;
};

// A drawing on a still screen is grabbed the moment the display reports it; without reports it
// waits for the next polling period (at most 30 a second).
TEST(CapturePacing, ReportedDrawingIsTakenAtOnce) {
  const std::vector<uint64_t> drawn = {T0 + 500'007, T0 + 1'200'013};
  struct Case {
    bool reports;
    uint64_t least, most;  // the delay from each drawing to its picture
  } cases[] = {{true, 0, 0}, {false, 1, 33'333}};
  for (const Case& c : cases) {
    PacedRig r(drawn, c.reports);
    r.run(T0 + 2'000'000);
    const auto t = r.times();
    ASSERT_EQ(t.size(), 3u) << c.reports;
    EXPECT_EQ(t[0], T0);
    for (size_t i = 0; i < drawn.size(); ++i) {
      EXPECT_GE(t[i + 1] - drawn[i], c.least) << c.reports;
      EXPECT_LE(t[i + 1] - drawn[i], c.most) << c.reports;
    }
  }
}

// A screen drawn on every 5 ms gives pictures at the capture's rate, never closer than one frame
// apart; a still one gives none after the first, while the polling goes on at its period.
TEST(CapturePacing, PicturesAtMostAtTheFrameRate) {
  struct Case {
    int32_t fps;
    uint64_t every;      // between two drawings, 0: none
    size_t least, most;  // pictures in the second after the first
  } cases[] = {{60, 5'000, 55, 60}, {30, 5'000, 28, 30}, {60, 0, 0, 0}};
  for (const Case& c : cases) {
    std::vector<uint64_t> drawn;
    for (uint64_t t = T0 + 3'000; c.every && t < T0 + 1'000'000; t += c.every) drawn.push_back(t);
    PacedRig r(drawn, true, c.fps);
    r.run(T0 + 1'000'000);
    const auto t = r.times();
    ASSERT_FALSE(t.empty());
    EXPECT_GE(t.size() - 1, c.least) << c.fps << " " << c.every;
    EXPECT_LE(t.size() - 1, c.most) << c.fps << " " << c.every;
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 1'000'000u / c.fps) << i;
    // Polled at 30 a second when nothing is reported, never more often than each report asks.
    EXPECT_LE(r.screen->grabs.size(), 1 + 30 + t.size()) << c.fps << " " << c.every;
    EXPECT_GE(r.screen->grabs.size(), 30u) << c.fps << " " << c.every;
  }
}

TEST(CapturePacing, StopEndsTheTurns) {
  PacedRig r({}, true);
  ASSERT_TRUE(r.rig.cap->run_turn());
  r.rig.cap->stop();
  EXPECT_FALSE(r.rig.cap->run_turn());
}

}  // namespace

namespace {

struct Shown : viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override { return Bytes(len); }
  void present(uint64_t, uint64_t, std::vector<uint8_t> planar, uint64_t) override {
    last = std::move(planar);
  }
  Bytes last;
};

// A desktop that stands still after its first picture, captured with the real encoder at the bits
// per pixel of 2 Mbit/s at 1080p, while the session loop turns every 10 ms: the first picture is
// small, so that it does not hold a narrow link for long; the pictures that follow it at frame
// pace bring the detail back within a second, and then the capture falls silent.
TEST(CaptureRefinement, StillScreenSharpensWithinASecond) {
  constexpr uint32_t W = 640, H = 360;
  constexpr uint32_t RATE = uint64_t{2'000'000} * W * H / (1920 * 1080);
  const Bytes bgra = tav_test::desktop_bgra(W, H, 0);
  Bytes nv12(W * H * 3 / 2);
  win::bgra_to_nv12_rows(bgra, 4 * W, W, H, W, H, nv12, 0, H);
  const Bytes source = tav_test::nv12_to_planar(nv12, W, H);
  std::deque<win::Band> bands{{true, 0, H}};
  Rig rig(
      {{7, 0, 0, W, H, true}}, 30,
      [&](uint32_t w, uint32_t h) {
        auto g = std::make_unique<FakeGrabber>(w, h, &bands);
        g->pixels = bgra;
        return g;
      },
      win::Encoder::create, RATE);
  rig.cap->run_once();
  for (uint64_t t = 10'000; t <= 3'000'000; t += 10'000) {
    rig.clock = T0 + t;
    rig.cap->polish();
  }
  EXPECT_FALSE(rig.cap->polish_pending());
  ASSERT_FALSE(rig.frames.empty());
  ASSERT_TRUE(rig.frames[0].keyframe);
  const size_t first = rig.frames[0].data.size();

  auto list = std::make_shared<win::DecodedList>();
  Shown shown;
  win::Decoder dec(list, &shown);
  double at_1s = 0, at_end = 0;
  size_t within_1s = 0;
  uint64_t last = 0;
  for (const common::EncodedFrame& f : rig.frames) {
    EXPECT_EQ(f.keyframe, &f == &rig.frames[0]);
    ASSERT_TRUE(dec.decode(f.data, f.rtp_ts, 0));
    const double q = tav_test::psnr(shown.last, source);
    const uint64_t t = f.capture_us - T0;
    if (t <= 1'000'000) {
      at_1s = q;
      ++within_1s;
    }
    at_end = q;
    last = t;
  }
  // At 1080p: at most 200 kB where a full keyframe takes 368 kB; here 40 kB and 34.8 dB.
  EXPECT_LE(first, 22'000u);
  EXPECT_GE(at_1s, 33.8) << within_1s << " pictures in the first second";
  EXPECT_GE(at_end, at_1s);
  EXPECT_LT(last, 1'500'000u);
}

}  // namespace
