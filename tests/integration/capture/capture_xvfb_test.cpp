// Screen capture against a real X server (Xvfb): grabbed bytes, the cursor band, and the whole
// capture -> encode -> decode path.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "support/process.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/grab.h"

// Xlib's macros clash with other names: it comes last.
#include "support/x_desk.h"

namespace {

using namespace tav_engine;
using namespace std::chrono_literals;

struct Screen {
  Screen(int w, int h) {
    xvfb = tav_test::Xvfb::start(w, h);
    if (!xvfb) return;
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    client = std::make_unique<tav_test::Desk>(xvfb->display());
    if (!client->d) client.reset();
    win::CAPTURED.set(std::nullopt);
  }
  std::optional<tav_test::Xvfb> xvfb;
  std::unique_ptr<tav_test::Desk> client;
};

struct Rect {
  int x, y, w, h;
  uint32_t rgb;
};

// Every pixel of the rectangle holds its colour (blue, green, red in memory).
void expect_rect(std::span<const uint8_t> pic, int width, const Rect& r) {
  int wrong = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const uint8_t* p = &pic[4 * (size_t(y) * width + x)];
      wrong += p[0] != (r.rgb & 0xFF) || p[1] != ((r.rgb >> 8) & 0xFF) || p[2] != ((r.rgb >> 16) & 0xFF);
    }
  EXPECT_EQ(wrong, 0) << "rectangle at " << r.x << "," << r.y;
}

// Grabs until the grabber reports a change (the server's notice may trail the drawing, by far on a
// loaded machine), up to 30 s.
win::Band grab_change(win::Grabber& g) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto b = g.grab();
    EXPECT_TRUE(b) << (b ? "" : b.error());
    if (!b || b->changed) return b ? *b : win::Band{};
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

win::SourceFactory readers(bool duplication) {
  win::SourceFactory f = win::x11_sources();
  if (!duplication)
    f.duplication = [](uint32_t, uint32_t) -> Result<std::unique_ptr<win::ScreenSource>> {
      return fail("off");
    };
  return f;
}

TEST(CaptureXvfb, GrabbedBytesMatchDrawing) {
  Screen s(320, 240);
  ASSERT_TRUE(s.client);
  const auto size = win::screen_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::pair(320u, 240u));
  s.client->move_pointer(319, 239);  // the cursor out of the way
  const Rect rects[] = {
      {10, 10, 50, 30, 0xFF0000}, {100, 50, 40, 60, 0x00FF00}, {200, 150, 80, 40, 0x123456}};
  for (const Rect& r : rects) s.client->paint(r.x, r.y, r.w, r.h, r.rgb);
  for (bool duplication : {true, false}) {
    SCOPED_TRACE(duplication ? "XShm" : "XGetImage");
    auto g = win::open_grabber(320, 240, readers(duplication), common::now_us);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(grab_change(**g), (win::Band{true, 0, 240}));
    for (const Rect& r : rects) expect_rect((*g)->picture(), 320, r);
    auto still = (*g)->grab();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->changed);
    const Rect more{20, 120, 30, 20, duplication ? 0xABCDEFu : 0x0F0E0Du};
    s.client->paint(more.x, more.y, more.w, more.h, more.rgb);
    EXPECT_EQ(grab_change(**g), (win::Band{true, 120, 140}));
    expect_rect((*g)->picture(), 320, more);
  }
}

// The change-tracking reader reads only the rows the server reported, into a segment it shares
// with the server: after every drawing its picture equals a whole plain read, byte for byte, and
// its band covers what was drawn.
TEST(CaptureXvfb, DamagedRowsMatchWholeReads) {
  constexpr int w = 640, h = 480;
  Screen s(w, h);
  ASSERT_TRUE(s.client);
  s.client->move_pointer(w - 1, h - 1);
  auto bands = win::open_grabber(w, h, readers(true), common::now_us);
  auto whole = win::open_grabber(w, h, readers(false), common::now_us);
  ASSERT_TRUE(bands && whole);
  ASSERT_TRUE(grab_change(**bands).changed);
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    int top = h, bottom = 0;
    for (int n = 1 + rng() % 3; n > 0; --n) {
      const int x = rng() % (w - 1), y = rng() % (h - 1);
      const int rw = 1 + rng() % (w - x), rh = 1 + rng() % std::min(h - y, 120);
      s.client->fill(x, y, rw, rh, 0x010101u * static_cast<uint32_t>(round + 1) + (rng() & 0x3F3F3F));
      top = std::min(top, y);
      bottom = std::max(bottom, y + rh);
    }
    XSync(s.client->d, False);
    const win::Band band = grab_change(**bands);
    ASSERT_TRUE(band.changed) << round;
    EXPECT_LE(band.first, uint32_t(top)) << round;
    EXPECT_GE(band.end, uint32_t(bottom)) << round;
    ASSERT_TRUE((*whole)->grab());
    const auto a = (*bands)->picture(), b = (*whole)->picture();
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << round;
  }
}

// The change-tracking reader's wait runs out on a still screen and ends when the server reports
// drawing; the plain reader cannot tell and says so at once.
TEST(CaptureXvfb, DrawingEndsTheWait) {
  Screen s(320, 240);
  ASSERT_TRUE(s.client);
  s.client->move_pointer(319, 239);
  auto g = win::open_grabber(320, 240, readers(true), common::now_us);
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE(grab_change(**g).changed);
  EXPECT_EQ((*g)->wait_change(100'000), std::optional(false));
  s.client->paint(20, 100, 30, 20, 0x00FF00);
  XSync(s.client->d, False);
  EXPECT_EQ((*g)->wait_change(30'000'000), std::optional(true));
  const win::Band band = grab_change(**g);
  EXPECT_LE(band.first, 100u);
  EXPECT_GE(band.end, 120u);
  auto plain = win::open_grabber(320, 240, readers(false), common::now_us);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->wait_change(100'000), std::nullopt);
}

// Pointer moves on a still screen change only the rows of the cursor's old and new places.
TEST(CaptureXvfb, PointerMovesMakeSmallBand) {
  Screen s(320, 240);
  ASSERT_TRUE(s.client);
  s.client->move_pointer(100, 40);
  auto g = win::open_grabber(320, 240);
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE(grab_change(**g).changed);
  const std::vector<uint8_t> before((*g)->picture().begin(), (*g)->picture().end());
  s.client->move_pointer(100, 60);
  const win::Band band = grab_change(**g);
  ASSERT_TRUE(band.changed);
  EXPECT_LE(band.first, 41u);
  EXPECT_GE(band.end, 61u);
  EXPECT_LT(band.end - band.first, 60u);
  // The cursor is in the picture: the rows around its new place differ from before.
  EXPECT_NE(0, std::memcmp(&before[4 * 320 * 60], &(*g)->picture()[4 * 320 * 60], 4 * 320 * 8));
}

struct Collect : viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override { return std::vector<uint8_t>(len); }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> nv12, uint64_t id) override {
    last = {std::move(nv12), w, h, id};
  }
  viewer_win::Frame last;
};

// The whole host path: capture, convert, encode; the operator's decoder shows the drawing.
TEST(CaptureXvfb, CaptureEncodeDecode) {
  Screen s(640, 480);
  ASSERT_TRUE(s.client);
  s.client->move_pointer(639, 479);
  s.client->paint(0, 0, 640, 480, 0x000000);
  s.client->paint(40, 40, 200, 100, 0xFF0000);
  s.client->paint(300, 200, 200, 150, 0x00FF00);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<common::EncodedFrame> frames;
  auto cap = win::Capture::start(1920, 1920, 30, 2'000'000, [&](common::EncodedFrame f) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  });
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ((*cap)->source_width(), 640u);

  auto list = std::make_shared<win::DecodedList>();
  Collect sink;
  win::Decoder dec(list, &sink);
  size_t used = 0;
  // Feeds what came so far to the decoder until `luma` at (x, y) is near `want`.
  auto wait_for = [&](int x, int y, int want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu);
    while (std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(lock, 100ms);
      for (; used < frames.size(); ++used) dec.decode(frames[used].data, frames[used].rtp_ts, 0);
      if (sink.last.w == 640 && std::abs(int(sink.last.pixels[size_t(y) * 640 + x]) - want) <= 8) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_for(140, 90, 63));    // red
  EXPECT_TRUE(wait_for(400, 275, 172));  // green
  EXPECT_TRUE(wait_for(20, 300, 16));    // black
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().keyframe);
  }
  s.client->paint(20, 300, 60, 60, 0xFFFFFF);
  EXPECT_TRUE(wait_for(50, 330, 235));  // the change arrives
  (*cap)->stop();
  std::lock_guard lock(list->mu);
  EXPECT_FALSE(list->items.empty());
}

// A resolution change under a running capture: the change-tracking reader cannot be made again
// for the old size, so the grabber tries once and goes on with the plain reader (the part the
// screen no longer covers reads black); pictures keep coming, nothing reconnects on every period,
// and the capture tells that the monitor list changed.
TEST(CaptureResize, SmallerScreenFallsBackOnceAndReportsTheMonitors) {
  auto screen = tav_test::ResizableScreen::start();
  if (!screen) GTEST_SKIP() << "no Xorg server with the dummy driver";
  setenv("DISPLAY", screen->display().c_str(), 1);
  tav_test::Desk desk(screen->display());
  ASSERT_TRUE(desk.d);
  win::CAPTURED.set(std::nullopt);
  common::MONITOR = 0;
  desk.move_pointer(1279, 719);
  desk.paint(0, 0, 1280, 720, 0x202020);

  std::vector<std::string> printed;
  std::mutex mu;
  common::set_diag_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    printed.emplace_back(l);
  });
  std::vector<common::EncodedFrame> frames;
  auto parts = win::CaptureParts::platform();
  parts.thread = false;  // the test runs the periods, on a clock of its own
  uint64_t now = 1'000'000;
  parts.now = [&] { return now; };
  auto cap = win::Capture::start(
      1920, 1920, 30, 2'000'000, [&](common::EncodedFrame f) { frames.push_back(std::move(f)); }, parts);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ((*cap)->source_width(), 1280u);
  auto periods = [&](int n) {
    for (int i = 0; i < n; ++i, now += 33'333) (*cap)->run_once();
  };
  periods(3);
  ASSERT_FALSE(frames.empty());
  EXPECT_FALSE((*cap)->flags().monitors_changed.load());

  ASSERT_TRUE(screen->resize(800, 600));
  desk.paint(700, 500, 100, 100, 0xFF0000);
  const size_t before = frames.size();
  periods(90);  // three seconds of periods: past the next look at the monitors
  common::set_diag_sink({});

  std::vector<std::string> reconnects, errors;
  for (const auto& l : printed) {
    if (l.starts_with("Desktop Duplication:")) reconnects.push_back(l);
    if (l.starts_with("снимок экрана:") && l != "снимок экрана: Desktop Duplication") errors.push_back(l);
  }
  EXPECT_EQ(reconnects,
            std::vector<std::string>{"Desktop Duplication: XShmGetImage: сервер отказал — дальше GDI"});
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_GT(frames.size(), before);  // the picture goes on
  EXPECT_TRUE((*cap)->flags().monitors_changed.load());
  const auto list = win::monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::make_pair(list[0].w, list[0].h), std::make_pair(uint64_t{800}, uint64_t{600}));
}

}  // namespace
