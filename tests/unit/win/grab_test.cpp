#include <gtest/gtest.h>

#include <random>

#include "tav_engine/common/counters.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/convert.h"
#include "tav_engine/win/grab.h"

namespace {

using namespace tav_engine;
using win::Band;
using Bytes = std::vector<uint8_t>;

TEST(Monitors, Order) {
  struct Case {
    const char* what;
    std::vector<win::Monitor> in;
    std::vector<uint64_t> order;  // handles
  } cases[] = {
      {"primary on the right comes first",
       {{1, 0, 0, 1920, 1080, false}, {2, 1920, 0, 2560, 1440, true}},
       {2, 1}},
      {"then by left edge, then by top edge",
       {{1, 1920, 0, 10, 10, false}, {2, 0, 500, 10, 10, false}, {3, 0, -200, 10, 10, false}},
       {3, 2, 1}},
      {"equal keys keep their order",
       {{1, 0, 0, 10, 10, false}, {2, 0, 0, 20, 20, false}, {3, -5, 0, 10, 10, true}},
       {3, 1, 2}},
  };
  for (auto& c : cases) {
    win::sort_monitors(c.in);
    std::vector<uint64_t> got;
    for (auto& m : c.in) got.push_back(m.handle);
    EXPECT_EQ(got, c.order) << c.what;
    // Exactly one is primary, the first, also when the server flagged none.
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(c.in[i].primary, i == 0) << c.what << " " << i;
  }
}

constexpr uint32_t W = 8, H = 6;

// The screen a test draws on, and what a change-tracking server would have reported of it.
struct Screen {
  Screen(uint32_t w, uint32_t h) : w(w), h(h), pixels(4 * w * h, 0x40) {}
  uint32_t w, h;
  Bytes pixels;
  std::vector<win::Area> reported;
  std::optional<win::CursorImage> cursor;
};

// A reader of that screen. The duplication reader reports what the test reported and keeps rows
// with some padding at their end, as a server's image may; the plain reader cannot tell.
struct FakeReader : win::ScreenSource {
  FakeReader(Screen* s, bool tracking)
      : s(s), tracking(tracking), pitch_(4 * s->w + (tracking ? 12 : 0)), rows(pitch_ * s->h, 0xEE) {}
  Result<std::optional<std::vector<win::Area>>> changes() override {
    if (!tracking || std::exchange(first, false)) return std::optional<std::vector<win::Area>>();
    return std::optional(std::exchange(s->reported, {}));
  }
  Result<void> read(uint32_t a, uint32_t b) override {
    EXPECT_LT(a, b);
    EXPECT_LE(b, s->h);
    for (uint32_t r = a; r < b; ++r) std::copy_n(&s->pixels[4 * s->w * r], 4 * s->w, &rows[r * pitch_]);
    rows_read += b - a;
    return {};
  }
  std::span<const uint8_t> picture() const override { return rows; }
  size_t pitch() const override { return pitch_; }
  std::optional<win::CursorImage> cursor() override { return s->cursor; }
  Screen* s;
  bool tracking;
  bool first = true;
  size_t pitch_;
  Bytes rows;
  uint64_t rows_read = 0;
};

struct GrabRig {
  explicit GrabRig(bool duplication, uint32_t w = W, uint32_t h = H) : screen(w, h) {
    win::SourceFactory f;
    f.duplication = [this, duplication](uint32_t, uint32_t) -> Result<std::unique_ptr<win::ScreenSource>> {
      if (!duplication) return fail("none here");
      auto r = std::make_unique<FakeReader>(&screen, true);
      dup = r.get();
      return std::unique_ptr<win::ScreenSource>(std::move(r));
    };
    f.plain = [this](uint32_t, uint32_t) -> Result<std::unique_ptr<win::ScreenSource>> {
      return std::unique_ptr<win::ScreenSource>(std::make_unique<FakeReader>(&screen, false));
    };
    win::CAPTURED.set(std::nullopt);
    grabber = std::move(*win::open_grabber(w, h, f, [this] { return clock; }));
  }
  // Fills a rectangle; `report` tells whether the server reports it.
  void paint(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t v, bool report = true) {
    for (uint32_t r = y; r < y + h; ++r) std::fill_n(&screen.pixels[4 * (screen.w * r + x)], 4 * w, v);
    if (report) screen.reported.push_back({int32_t(x), int32_t(y), int32_t(w), int32_t(h)});
  }
  void paint_row(uint32_t r, uint8_t v) { paint(0, r, screen.w, 1, v); }
  Band grab() {
    auto b = grabber->grab();
    EXPECT_TRUE(b);
    return b ? *b : Band{};
  }
  Screen screen;
  FakeReader* dup = nullptr;
  uint64_t clock = 100'000'000;
  std::unique_ptr<win::Grabber> grabber;
};

// A 2 x 2 white cursor with its hot spot at its top left corner.
win::CursorImage small_cursor(int32_t x, int32_t y, uint32_t pixel = 0xFFFFFFFF) {
  win::CursorImage c;
  c.x = x;
  c.y = y;
  c.w = c.h = 2;
  c.serial = 1;
  c.argb.assign(4, pixel);
  return c;
}

TEST(Grab, ChangedRows) {
  for (bool duplication : {false, true}) {
    GrabRig rig(duplication);
    SCOPED_TRACE(duplication ? "duplication" : "plain");
    EXPECT_EQ(rig.grab(), (Band{true, 0, H}));  // the first grab is whole
    EXPECT_EQ(rig.grab(), Band{});              // nothing changed
    rig.paint_row(0, 1);
    EXPECT_EQ(rig.grab(), (Band{true, 0, 1}));
    rig.paint_row(H - 1, 2);
    EXPECT_EQ(rig.grab(), (Band{true, H - 1, H}));
    rig.paint_row(2, 3);
    rig.paint_row(4, 3);
    EXPECT_EQ(rig.grab(), (Band{true, 2, 5}));
    EXPECT_EQ(rig.grabber->picture()[4 * W * 4], 3);
  }
}

// On a still picture the moving cursor alone makes a band of its old and new rows.
TEST(Grab, CursorOnStillScreen) {
  for (bool duplication : {false, true}) {
    GrabRig rig(duplication);
    SCOPED_TRACE(duplication ? "duplication" : "plain");
    rig.screen.cursor = small_cursor(1, 1);
    EXPECT_EQ(rig.grab(), (Band{true, 0, H}));
    EXPECT_EQ(rig.grabber->picture()[4 * (W + 1)], 0xFF);  // drawn at (1, 1)
    EXPECT_EQ(rig.grab(), Band{});
    rig.screen.cursor = small_cursor(5, 3);
    EXPECT_EQ(rig.grab(), (Band{true, 1, 5}));  // rows 1-2 cleared, rows 3-4 drawn
    EXPECT_EQ(rig.grabber->picture()[4 * (W + 1)], 0x40);
  }
}

// A cursor that is fully transparent counts as hidden; right after an injected move the arrow
// stands in for it.
TEST(Grab, HiddenCursorShowsArrowAfterMove) {
  struct Case {
    uint64_t age_us;
    bool arrow;
  } cases[] = {{1'900'000, true}, {2'000'000, false}};
  for (const Case& c : cases) {
    GrabRig rig(true);
    rig.screen.cursor = small_cursor(2, 1, 0x00000000);
    win::LAST_MOVE = rig.clock - c.age_us;
    rig.grab();
    // The arrow's tip is black and sits at the hot spot.
    EXPECT_EQ(rig.grabber->picture()[4 * (W + 2)], c.arrow ? 0 : 0x40) << c.age_us;
  }
  win::LAST_MOVE = 0;
}

// With change reports, a grab reads only the reported rows (and its stripe), and the picture it
// hands on is the screen, byte for byte, with the band covering exactly the rows that differ from
// the previous picture.
TEST(Grab, ReportedBandsMatchTheScreen) {
  constexpr uint32_t w = 40, h = 300;  // a stripe of 10 rows
  GrabRig rig(true, w, h);
  EXPECT_EQ(rig.grab(), (Band{true, 0, h}));
  std::mt19937 rng(5);
  Bytes before(rig.grabber->picture().begin(), rig.grabber->picture().end());
  for (int round = 0; round < 300; ++round) {
    const uint64_t read_before = rig.dup->rows_read;
    uint64_t reported_rows = 0;
    for (int n = rng() % 3; n > 0; --n) {
      const uint32_t y = rng() % h, x = rng() % w;
      const uint32_t rh = 1 + rng() % std::min<uint32_t>(40, h - y), rw = 1 + rng() % (w - x);
      rig.paint(x, y, rw, rh, static_cast<uint8_t>(rng() % 4));  // often the same value again
      reported_rows += rh;
    }
    const Band band = rig.grab();
    const auto pic = rig.grabber->picture();
    ASSERT_TRUE(std::equal(pic.begin(), pic.end(), rig.screen.pixels.begin())) << round;
    Band want;
    for (uint32_t r = 0; r < h; ++r) {
      if (std::equal(&pic[4 * w * r], &pic[4 * w * (r + 1)], &before[4 * w * r])) continue;
      if (!want.changed) want = {true, r, r + 1};
      want.end = r + 1;
    }
    ASSERT_EQ(band, want) << round;
    // Reported rows, the stripe, and the gaps of at most 32 rows read along with them.
    EXPECT_LE(rig.dup->rows_read - read_before, reported_rows + 10 + 2 * 32) << round;
    before.assign(pic.begin(), pic.end());
  }
}

// A change the server never reports is still found: by the stripe that a change-tracking grab
// reads and compares (the whole screen within 30 grabs), and by every plain grab at once.
TEST(Grab, UnreportedChangeIsFound) {
  constexpr uint32_t w = 16, h = 90;  // a stripe of 3 rows
  for (bool duplication : {true, false}) {
    for (uint32_t row : {0u, 44u, h - 1}) {
      GrabRig rig(duplication, w, h);
      rig.grab();
      for (int i = 0; i < 7; ++i) rig.grab();  // the stripe is somewhere in the middle
      rig.paint(3, row, 5, 1, 0x99, false);
      int grabs = 0;
      Band band;
      while (!band.changed && grabs < 40) {
        band = rig.grab();
        ++grabs;
      }
      SCOPED_TRACE(testing::Message() << (duplication ? "duplication" : "plain") << " row " << row);
      EXPECT_EQ(band, (Band{true, row, row + 1}));
      EXPECT_LE(grabs, duplication ? 30 : 1);
      const auto pic = rig.grabber->picture();
      EXPECT_TRUE(std::equal(pic.begin(), pic.end(), rig.screen.pixels.begin()));
    }
  }
}

TEST(Grab, EncodeSizeTable) {
  struct Case {
    uint64_t sw, sh, width, w, h;
  } cases[] = {
      {2560, 1440, 1280, 1280, 720},  {1366, 768, 1920, 1366, 768}, {1600, 900, 1000, 1000, 562},
      {1921, 1081, 4000, 1920, 1080}, {1920, 1080, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win::encode_size(c.sw, c.sh, c.width), std::pair(c.w, c.h))
        << c.sw << "x" << c.sh << " " << c.width;
}

// Converting only the band of changed rows gives the same NV12 as converting the whole picture.
TEST(Grab, BandConversionEqualsWhole) {
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    const size_t sw = 2 + rng() % 90, sh = 2 + rng() % 90;
    const auto [dw, dh] = win::encode_size(sw, sh, 2 + rng() % 120);
    if (dw == 0 || dh == 0) continue;
    Bytes before(4 * sw * sh);
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    Bytes after = before;
    const size_t r0 = rng() % sh, r1 = r0 + 1 + rng() % (sh - r0);
    for (size_t i = 4 * sw * r0; i < 4 * sw * r1; ++i) after[i] = static_cast<uint8_t>(rng());
    Bytes kept(dw * dh * 3 / 2), whole(dw * dh * 3 / 2);
    win::bgra_to_nv12_rows(before, 4 * sw, sw, sh, dw, dh, kept, 0, dh);
    const auto [first, end] = win::band_rows(r0, r1, dh, sh);
    EXPECT_EQ(first % 2, 0u);
    EXPECT_EQ(end % 2, 0u);
    win::bgra_to_nv12_rows(after, 4 * sw, sw, sh, dw, dh, kept, first, end);
    win::bgra_to_nv12_rows(after, 4 * sw, sw, sh, dw, dh, whole, 0, dh);
    ASSERT_EQ(kept, whole) << sw << "x" << sh << " -> " << dw << "x" << dh << " rows " << r0 << ".." << r1;
  }
}

}  // namespace
