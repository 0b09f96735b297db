#include <gtest/gtest.h>

#include "core.h"
#include "tav_engine/viewer_win/input_map.h"
#include "tav_engine/viewer_win/layout.h"
#include "tav_engine/viewer_win/viewer.h"

using namespace tav_engine;
using namespace tav_engine::viewer_win;
using input::RemoteInput;

TEST(ViewerLayout, FirstPictureSizesTheWindow) {
  struct Case {
    uint64_t w, h;
    Size want;
  };
  const Case cases[] = {
      {1920, 1080, {1571, 884}},
      {640, 360, {1571, 884}},  // a small picture enlarges the window
      {1280, 1024, {1105, 884}},
      {0, 0, {884, 884}},
  };
  for (const auto& c : cases) EXPECT_EQ(first_client_size(1920, 1040, c.w, c.h), c.want) << c.w;
  EXPECT_EQ(centred({0, 40, 1920, 1040}, {1581, 914}), (Rect{169, 103, 1581, 914}));
}

TEST(ViewerLayout, FittedAndNativePlacement) {
  struct Case {
    int64_t cw, ch;
    uint64_t w, h;
    bool native;
    double px, py;
    Rect want;
  };
  const Case cases[] = {
      {1000, 1000, 1920, 1080, false, 0.5, 0.5, {0, 219, 1000, 563}},
      {1000, 800, 1920, 1080, true, 1.0, 0.5, {-920, -140, 1920, 1080}},
      {1000, 800, 1920, 1080, true, 0.5, 0.0, {-460, 0, 1920, 1080}},
      {1000, 800, 1920, 1080, true, 7.0, -3.0, {-920, 0, 1920, 1080}},  // the pointer fraction is clamped
      {1000, 800, 640, 360, true, 1.0, 0.0, {180, 220, 640, 360}},      // smaller than the client: centred
      {0, 0, 0, 0, false, 0.5, 0.5, {0, 0, 1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_picture(c.cw, c.ch, c.w, c.h, c.native, c.px, c.py), c.want) << c.cw << "x" << c.ch;

  // Black bands: 219 rows above, 218 below.
  EXPECT_EQ(black_bands(1000, 1000, {0, 219, 1000, 563}),
            (std::vector<Rect>{{0, 0, 1000, 219}, {0, 782, 1000, 218}}));
  EXPECT_EQ(
      black_bands(1000, 800, {180, 220, 640, 360}),
      (std::vector<Rect>{{0, 0, 1000, 220}, {0, 580, 1000, 220}, {0, 220, 180, 360}, {820, 220, 180, 360}}));
  EXPECT_TRUE(black_bands(1000, 800, {-920, -140, 1920, 1080}).empty());
}

TEST(ViewerInput, PointerMapsOntoThePicture) {
  InputMap map;
  EXPECT_EQ(map.move(10, 10), std::nullopt);  // nothing shown yet
  EXPECT_EQ(map.button(MouseButton::Left, true, 10, 10), std::nullopt);
  map.drawn({100, 50, 801, 401});
  struct Case {
    int64_t px, py;
    uint16_t x, y;
  };
  const Case cases[] = {{100, 50, 0, 0},
                        {900, 450, 65535, 65535},
                        {99, 49, 0, 0},
                        {5000, -5, 65535, 0},
                        {500, 250, 32768, 32768}};
  for (const auto& c : cases) EXPECT_EQ(map.move(c.px, c.py), RemoteInput(input::Move{c.x, c.y})) << c.px;
}

TEST(ViewerInput, ButtonsKeysAndFocusLoss) {
  InputMap map;
  map.drawn({0, 0, 101, 101});
  std::vector<std::optional<RemoteInput>> got = {
      map.button(MouseButton::Left, false, 0, 0),  // never pressed: dropped
      map.button(MouseButton::Left, true, 0, 0),
      map.button(MouseButton::Right, true, 100, 0),
      map.button(MouseButton::Left, false, 50, 50),
      map.key(0x04, false),  // release of a key pressed before: swallowed
      map.key(0xE1, true),
      map.key(0xE1, true),  // auto-repeat
      map.key(0x04, true),
      map.key(0x04, false),
      map.key(0x2C, true),
  };
  std::vector<std::optional<RemoteInput>> want = {
      std::nullopt,
      input::Button{0, true, 0, 0},
      input::Button{1, true, 65535, 0},
      input::Button{0, false, 32768, 32768},
      std::nullopt,
      input::Key{0xE1, true},
      input::Key{0xE1, true},
      input::Key{0x04, true},
      input::Key{0x04, false},
      input::Key{0x2C, true},
  };
  EXPECT_EQ(got, want);
  // Keys first, then buttons at the last position; afterwards nothing is held.
  EXPECT_EQ(map.release_all(), (std::vector<RemoteInput>{input::Key{0x2C, false}, input::Key{0xE1, false},
                                                         input::Button{1, false, 32768, 32768}}));
  EXPECT_TRUE(map.release_all().empty());
  EXPECT_EQ(map.key(0xE1, false), std::nullopt);
}

TEST(ViewerInput, WheelNotches) {
  EXPECT_EQ(InputMap::wheel(1, 0), RemoteInput(input::Wheel{0, 120}));
  EXPECT_EQ(InputMap::wheel(-1, 0), RemoteInput(input::Wheel{0, -120}));
  EXPECT_EQ(InputMap::wheel(0, 1), RemoteInput(input::Wheel{-120, 0}));  // tilt right travels negated
  EXPECT_EQ(InputMap::wheel(1000, -1000), RemoteInput(input::Wheel{32767, 32767}));
  EXPECT_EQ(InputMap::wheel(-1000, 1000), RemoteInput(input::Wheel{-32768, -32768}));
}

TEST(ViewerPictures, NewestSlotRecyclesAndBuffersAreReused) {
  for (int i = 0; i < 5; ++i) recycle(std::vector<uint8_t>(8, 7));
  {
    std::lock_guard lock(SPARE.mu);
    EXPECT_EQ(SPARE.buffers.size(), 3u);  // at most three kept
  }
  auto a = take_buffer(12);
  EXPECT_EQ(a, (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0}));  // growth zero-filled
  present(2, 2, std::move(a), 1);
  present(2, 2, take_buffer(6), 2);  // the first picture is replaced unseen, its buffer recycled
  {
    std::lock_guard lock(LATEST.mu);
    ASSERT_TRUE(LATEST.frame);
    EXPECT_EQ(LATEST.frame->id, 2u);
  }
  std::lock_guard lock(SPARE.mu);
  EXPECT_EQ(SPARE.buffers.size(), 2u);
  EXPECT_EQ(SPARE.buffers.back().size(), 12u);
  EXPECT_TRUE(SCHEDULED.load());  // waits for a window to show it
}

TEST(ViewerRuns, ANewerWindowKeepsItsStateWhenAnOlderOneEnds) {
  auto older = std::make_unique<detail::Registration>();
  auto old_box = std::make_shared<detail::Mailbox>();
  older->attach(old_box);
  EXPECT_TRUE(has_window());
  detail::Registration newer;
  auto box = std::make_shared<detail::Mailbox>();
  newer.attach(box);
  older.reset();  // the older window ends late
  EXPECT_TRUE(ENABLED);
  EXPECT_TRUE(has_window());
  old_box->take();
  focus();
  EXPECT_EQ(box->take() & detail::kFocus, detail::kFocus);
  EXPECT_EQ(old_box->take(), 0u);
}

TEST(ViewerRuns, CloseBeforeTheWindowExistsClosesItOnArrival) {
  detail::Registration run;
  EXPECT_TRUE(ENABLED);
  close();
  EXPECT_FALSE(ENABLED);
  auto box = std::make_shared<detail::Mailbox>();
  run.attach(box);
  EXPECT_EQ(box->take() & detail::kClose, detail::kClose);
}

// Two upload buffers: a buffer is written again only when the server has answered the marker
// after its last read (a redraw of the picture on screen included), never while it is on screen;
// a picture counts as shown when the marker after its drawing comes back.
TEST(ViewerUpload, BuffersFreeOnlyAfterTheServerAnswered) {
  detail::UploadRing ring(2);
  using Ids = std::vector<uint64_t>;
  ASSERT_EQ(ring.writable(), 0u);
  ring.read(0, true);
  const uint64_t m1 = ring.marker(101);
  ASSERT_EQ(ring.writable(), 1u);  // buffer 0 is on screen
  ring.read(1, true);
  const uint64_t m2 = ring.marker(102);
  EXPECT_EQ(ring.writable(), std::nullopt);  // 0 still read by the server, 1 on screen
  EXPECT_EQ(ring.answered(m2 + 5), Ids{});   // a marker never sent frees nothing
  EXPECT_EQ(ring.writable(), std::nullopt);
  EXPECT_EQ(ring.answered(m1), Ids{101});
  ASSERT_EQ(ring.writable(), 0u);
  // A redraw reads the buffer on screen; the next picture's marker covers that read too.
  ring.read(1, true);
  ring.read(0, true);
  const uint64_t m3 = ring.marker(103);
  EXPECT_EQ(ring.writable(), std::nullopt);
  EXPECT_EQ(ring.answered(m2), Ids{102});
  EXPECT_EQ(ring.writable(), std::nullopt);  // the redraw of 1 was sent after m2
  EXPECT_EQ(ring.answered(m3), Ids{103});
  EXPECT_EQ(ring.writable(), 1u);
  // Buffers made anew: whatever was drawn is on screen, every buffer free.
  ring.read(1, true);
  ring.marker(104);
  EXPECT_EQ(ring.settled(), Ids{104});
  EXPECT_EQ(ring.writable(), 0u);
}

TEST(ViewerPictures, APictureWaitingForABufferGoesBackUnlessANewerCame) {
  present(2, 2, take_buffer(6), 7);
  auto f = detail::take_newest();
  ASSERT_TRUE(f);
  EXPECT_TRUE(detail::put_back(std::move(*f)));
  f = detail::take_newest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 7u);
  present(2, 2, take_buffer(6), 8);
  size_t spare;
  {
    std::lock_guard lock(SPARE.mu);
    spare = SPARE.buffers.size();
  }
  EXPECT_FALSE(detail::put_back(std::move(*f)));  // the newer picture stays, the older buffer is recycled
  {
    std::lock_guard lock(SPARE.mu);
    EXPECT_EQ(SPARE.buffers.size(), std::min<size_t>(spare + 1, 3));
  }
  f = detail::take_newest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 8u);
  // A picture of odd sides or too short a buffer is never handed to the window.
  present(3, 2, take_buffer(9), 9);
  EXPECT_FALSE(detail::take_newest());
  present(4, 2, take_buffer(11), 10);
  EXPECT_FALSE(detail::take_newest());
}

// A window open for hours draws far more pictures than the shown list keeps: the list stays at its
// bound, a reader that looks every few pictures (as the session's statistics tick does) still gets
// each picture once and in order, and the count covers them all. One that looks too late gets the
// newest ones; after a new window starts, a reader gets that window's pictures from its first.
TEST(ViewerShown, BoundedAndEveryPictureReachesAReaderOnce) {
  auto ids = [](const std::vector<std::pair<uint64_t, uint64_t>>& records) {
    std::vector<uint64_t> out;
    for (auto [id, at] : records) {
      EXPECT_EQ(at, id * 10) << id;
      out.push_back(id);
    }
    return out;
  };
  auto range = [](uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    for (uint64_t id = first; id <= last; ++id) out.push_back(id);
    return out;
  };
  detail::start_shown();
  ShownCursor ticking, late;
  const uint64_t n = 3 * ShownList::KEEP + 17;
  std::vector<uint64_t> got;
  for (uint64_t id = 1; id <= n; ++id) {
    detail::note_shown(id, id * 10);
    if (id % 7 == 0)
      for (uint64_t i : ids(read_shown(ticking))) got.push_back(i);
  }
  for (uint64_t i : ids(read_shown(ticking))) got.push_back(i);
  EXPECT_EQ(got, range(1, n));
  EXPECT_TRUE(read_shown(ticking).empty());
  EXPECT_EQ(shown_count(), n);
  {
    std::lock_guard lock(SHOWN.mu);
    EXPECT_EQ(SHOWN.items.size(), ShownList::KEEP);
    EXPECT_EQ(SHOWN.items.back().first, n);
  }
  EXPECT_EQ(ids(read_shown(late)), range(n - ShownList::KEEP + 1, n));

  detail::start_shown();
  detail::note_shown(1, 10);
  detail::note_shown(2, 20);
  EXPECT_EQ(ids(read_shown(ticking)), range(1, 2));
  EXPECT_EQ(shown_count(), 2u);
}
