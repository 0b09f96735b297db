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

// A reader whose picture and cursor the test sets; `damaged` tells whether a duplication read
// sees a new picture.
struct FakeReader : win::ScreenSource {
  FakeReader(Bytes* screen, std::optional<win::CursorImage>* cur, bool* damaged)
      : screen(screen), cur(cur), damaged(damaged) {}
  Result<bool> read(std::span<uint8_t> clean) override {
    ++reads;
    if (damaged && !*damaged) return false;
    std::copy(screen->begin(), screen->end(), clean.begin());
    if (damaged) *damaged = false;
    return true;
  }
  std::optional<win::CursorImage> cursor() override { return *cur; }
  Bytes* screen;
  std::optional<win::CursorImage>* cur;
  bool* damaged;
  int reads = 0;
};

struct GrabRig {
  explicit GrabRig(bool duplication) {
    win::SourceFactory f;
    f.duplication = [this, duplication](uint32_t, uint32_t) -> Result<std::unique_ptr<win::ScreenSource>> {
      if (!duplication) return fail("none here");
      return std::unique_ptr<win::ScreenSource>(std::make_unique<FakeReader>(&screen, &cursor, &damaged));
    };
    f.plain = [this](uint32_t, uint32_t) -> Result<std::unique_ptr<win::ScreenSource>> {
      return std::unique_ptr<win::ScreenSource>(std::make_unique<FakeReader>(&screen, &cursor, nullptr));
    };
    win::CAPTURED.set(std::nullopt);
    grabber = std::move(*win::open_grabber(W, H, f, [this] { return clock; }));
  }
  void paint_row(uint32_t r, uint8_t v) {
    std::fill_n(screen.begin() + 4 * W * r, 4 * W, v);
    damaged = true;
  }
  Band grab() {
    auto b = grabber->grab();
    EXPECT_TRUE(b);
    return b ? *b : Band{};
  }
  Bytes screen = Bytes(4 * W * H, 0x40);
  std::optional<win::CursorImage> cursor;
  bool damaged = true;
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
    rig.cursor = small_cursor(1, 1);
    EXPECT_EQ(rig.grab(), (Band{true, 0, H}));
    EXPECT_EQ(rig.grabber->picture()[4 * (W + 1)], 0xFF);  // drawn at (1, 1)
    EXPECT_EQ(rig.grab(), Band{});
    rig.cursor = small_cursor(5, 3);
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
    rig.cursor = small_cursor(2, 1, 0x00000000);
    win::LAST_MOVE = rig.clock - c.age_us;
    rig.grab();
    // The arrow's tip is black and sits at the hot spot.
    EXPECT_EQ(rig.grabber->picture()[4 * (W + 2)], c.arrow ? 0 : 0x40) << c.age_us;
  }
  win::LAST_MOVE = 0;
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
