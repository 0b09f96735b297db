// The viewer window on a real X server: its first appearance, the picture on screen with its black
// bands, the sizing, the input stream that mouse and keys produce, the keyboard grab, closing, full
// screen.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/process.h"
#include "tav_engine/chan.h"
#include "tav_engine/input/inject.h"
#include "tav_engine/input/x_connection.h"
#include "tav_engine/viewer_win/viewer.h"

// After the test framework: Xlib's macros (None, Bool...) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_desk.h"

using namespace tav_engine;
using namespace tav_engine::viewer_win;
using input::RemoteInput;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Colour {
  uint8_t y, u, v;
};
constexpr Colour kRed{63, 102, 240}, kBlue{32, 240, 118};

// A w x h picture as the decoder hands it over (planar 4:2:0): the left half red, the right half
// blue.
std::vector<uint8_t> halves(uint64_t w, uint64_t h) {
  std::vector<uint8_t> p(w * h * 3 / 2);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) p[y * w + x] = x < w / 2 ? kRed.y : kBlue.y;
  for (uint64_t y = 0; y < h / 2; ++y)
    for (uint64_t x = 0; x < w / 2; ++x) {
      const Colour& c = 2 * x < w / 2 ? kRed : kBlue;
      p[w * h + y * (w / 2) + x] = c.u;
      p[w * h + w * h / 4 + y * (w / 2) + x] = c.v;
    }
  return p;
}

// The two colours as X reports a pixel of the window (0xRRGGBB): BT.709 limited range, in whole
// numbers (Y 63, U 102, V 240 is R 255.5, G 0.5, B -0.2).
constexpr unsigned long kRedRgb = 0xFF0100, kBlueRgb = 0x0100FF;

// One viewer window on its own thread, its input events collected.
class ViewerRun {
 public:
  explicit ViewerRun(std::string title, std::function<void(const RemoteInput&)> extra = {}) : title_(title) {
    auto [tx, rx] = make_chan<RemoteInput>();
    rx_ = std::move(rx);
    thread_ = std::thread([this, title, tx = std::move(tx), extra = std::move(extra)] {
      run(
          title,
          [tx, extra](const RemoteInput& in) {
            tx.send(in);
            if (extra) extra(in);
          },
          [this](WindowEnd how) {
            how_ = how;
            ++closes_;
          });
      ended_ = true;
    });
  }
  ~ViewerRun() {
    if (thread_.joinable()) {
      if (!ended_) close();
      thread_.join();
    }
  }
  bool ended() const { return ended_; }
  int closes() const { return closes_; }
  WindowEnd how() const { return how_; }
  void join() { thread_.join(); }
  // The next event, skipping pointer moves unless asked for.
  std::optional<RemoteInput> next(bool moves = false) {
    for (;;) {
      auto in = rx_.recv_for(5s);
      if (!in) return std::nullopt;
      if (moves || !std::holds_alternative<input::Move>(*in)) return *in;
    }
  }
  // Waits for a move to exactly (x, y).
  bool move_to(uint16_t x, uint16_t y) {
    while (auto in = rx_.recv_for(5s))
      if (*in == RemoteInput(input::Move{x, y})) return true;
    return false;
  }
  void drain() {
    while (rx_.try_recv()) {
    }
  }

 private:
  std::string title_;
  Receiver<RemoteInput> rx_;
  std::atomic<int> closes_{0};
  std::atomic<WindowEnd> how_{WindowEnd::Closed};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class ViewerWindow : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = tav_test::Xvfb::start(1280, 720);
    ASSERT_TRUE(xvfb_);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // Our own kind of connection: windows vanishing under a query are no reason to end the test.
    x_ = input::XConnection::open(xvfb_->display());
    ASSERT_TRUE(x_);
    d_ = x_->display();
    root_ = DefaultRootWindow(d_);
    NATIVE = false;
    FULLSCREEN = false;
  }

  // The top-level window whose _NET_WM_NAME is `title` (below a window manager's frame too).
  Window find(const std::string& title, Window under = 0) {
    if (!under) under = root_;
    Window r, p, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, under, &r, &p, &kids, &n)) return 0;
    Window found = 0;
    Atom name = XInternAtom(d_, "_NET_WM_NAME", False);
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long len, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, kids[i], name, 0, 256, False, AnyPropertyType, &type, &format, &len, &after,
                             &data) == Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), len) == title) found = kids[i];
        XFree(data);
      }
      if (!found) found = find(title, kids[i]);
    }
    if (kids) XFree(kids);
    return found;
  }
  Window wait_window(const std::string& title) {
    Window w = 0;
    eventually([&] { return (w = find(title)) != 0 && has_window(); });
    return w;
  }

  // The window's client rectangle in root coordinates.
  std::tuple<int, int, unsigned, unsigned> geometry(Window w) {
    Window r, child;
    int x, y, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border, depth;
    XGetGeometry(d_, w, &r, &x, &y, &width, &height, &border, &depth);
    XTranslateCoordinates(d_, w, root_, 0, 0, &rx, &ry, &child);
    return {rx, ry, width, height};
  }

  // The root's pixels in a rectangle, row by row.
  std::vector<unsigned long> pixels(int x, int y, unsigned w, unsigned h) {
    std::vector<unsigned long> out;
    XImage* img = XGetImage(d_, root_, x, y, w, h, AllPlanes, ZPixmap);
    if (!img) return out;
    for (unsigned j = 0; j < h; ++j)
      for (unsigned i = 0; i < w; ++i)
        out.push_back(XGetPixel(img, static_cast<int>(i), static_cast<int>(j)) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
  }

  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xDEADBEEF;
    unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  // Waits until every listed root pixel has its colour.
  void expect_pixels(const std::vector<std::tuple<int, int, unsigned long>>& want) {
    bool ok = eventually([&] {
      for (auto [x, y, c] : want)
        if (pixel(x, y) != c) return false;
      return true;
    });
    if (ok) return;
    for (auto [x, y, c] : want) EXPECT_EQ(pixel(x, y), c) << x << "," << y;
  }

  bool injecting() { return tav_test::injector_marked(d_, root_); }

  bool keyboard_free() {
    bool free = XGrabKeyboard(d_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (free) XUngrabKeyboard(d_, CurrentTime);
    XSync(d_, False);
    return free;
  }

  void fake_key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down, CurrentTime);
    XSync(d_, False);
  }
  void fake_button(unsigned b, bool down) {
    XTestFakeButtonEvent(d_, b, down, CurrentTime);
    XSync(d_, False);
  }
  void fake_move(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XSync(d_, False);
  }

  void show(uint64_t w, uint64_t h, uint64_t id) { show(w, h, halves(w, h), id); }
  void show(uint64_t w, uint64_t h, const std::vector<uint8_t>& pic, uint64_t id) {
    auto buf = take_buffer(w * h * 3 / 2);
    std::copy(pic.begin(), pic.end(), buf.begin());
    present(w, h, std::move(buf), id);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(SHOWN.mu);
      return !SHOWN.items.empty() && SHOWN.items.back().first == id;
    }));
  }

  void close_by_user(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XSync(d_, False);
  }

  std::optional<tav_test::Xvfb> xvfb_;
  std::unique_ptr<input::XConnection> x_;
  Display* d_ = nullptr;
  Window root_ = 0;
};

const unsigned long kBlack = 0;

}  // namespace

// The window appears once, where and at the size it keeps: not before its size is known, from the
// host's screen or from the first picture, whichever comes first (from a host that tells neither,
// after a few seconds, sized for a screen like its own monitor), and in full screen at once when
// that was asked for meanwhile; from its first moment on the screen it shows the note that it
// waits for the picture (light text in its middle) or the picture; neither the picture nor a later
// screen size moves or resizes it. Leaving full screen, it takes the place it was made for.
TEST_F(ViewerWindow, AppearsOnceWhereAndAtTheSizeItKeeps) {
  using Place = std::tuple<int, int, unsigned, unsigned>;
  const unsigned long red = kRedRgb, blue = kBlueRgb;
  const Place kept{96, 54, 1088u, 612u};  // 85 % of 1280 x 720 for 16:9, centred
  enum First { Screen, Picture, Nothing };
  struct Case {
    const char* what;
    First first;
    bool full;
    Place at;
  } cases[] = {
      {"the host's screen first", Screen, false, kept},
      {"the picture first", Picture, false, kept},
      {"full screen asked for first", Screen, true, {0, 0, 1280u, 720u}},
      {"nothing from the host", Nothing, false, kept},  // the monitor is 16:9 too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = std::chrono::steady_clock::now();
    ViewerRun viewer(std::string("Tavro — ") + c.what);
    Window w = wait_window(std::string("Tavro — ") + c.what);
    ASSERT_TRUE(w);
    // Every change of the window from now on, as the X server tells it.
    XSelectInput(d_, w, StructureNotifyMask);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    FULLSCREEN = c.full;
    apply_view();
    if (std::chrono::steady_clock::now() - made >= 5s) {
      // After 5 s the window may appear by itself: a machine this busy leaves its first moments
      // unseen.
      std::cout << c.what << ": not judged, the window was found only after 5 s\n";
      close();
      ASSERT_TRUE(eventually([&] { return viewer.ended(); }));
      continue;
    }
    EXPECT_EQ(a.map_state, IsUnmapped) << "shown before its size is known";
    std::vector<XEvent> seen;
    const auto mapped = [&] {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        seen.push_back(ev);
      }
      return std::ranges::any_of(
          seen, [&](const XEvent& ev) { return ev.type == MapNotify && ev.xmap.window == w; });
    };
    const auto [x, y, width, height] = c.at;
    const int right = x + static_cast<int>(width) - 1, bottom = y + static_cast<int>(height) - 1;
    if (c.first != Picture) {
      if (c.first == Screen) host_screen(1920, 1080);
      ASSERT_TRUE(eventually(mapped, 120s));
      // At once the note: light text across the middle, black around it.
      EXPECT_EQ(geometry(w), c.at);
      const auto middle = pixels((x + right) / 2 - 200, (y + bottom) / 2 - 50, 400, 100);
      EXPECT_TRUE(std::ranges::any_of(middle, [](unsigned long p) { return (p & 0xFF) >= 0x80; }))
          << "no note in the middle of the window";
      EXPECT_EQ(pixel(x + 4, y + 4), kBlack);
      show(640, 360, 91);
    } else {
      show(640, 360, 92);
      ASSERT_TRUE(eventually(mapped));
      EXPECT_EQ(geometry(w), c.at);
      EXPECT_EQ(pixel(x, y), red);
      EXPECT_EQ(pixel(right, bottom), blue);
      host_screen(1280, 1024);  // a screen of another shape told late changes nothing
    }
    expect_pixels({{x, y, red}, {right, bottom, blue}});
    XSync(d_, False);
    mapped();
    EXPECT_EQ(geometry(w), c.at);
    // Mapped once, and never elsewhere or at another size once mapped.
    bool shown = false;
    for (const XEvent& ev : seen) {
      if (ev.type == MapNotify && ev.xmap.window == w) {
        EXPECT_FALSE(shown) << "mapped twice";
        shown = true;
      } else if (shown && ev.type == ConfigureNotify && ev.xconfigure.window == w) {
        EXPECT_EQ(Place(ev.xconfigure.x, ev.xconfigure.y, static_cast<unsigned>(ev.xconfigure.width),
                        static_cast<unsigned>(ev.xconfigure.height)),
                  c.at);
      }
    }
    FULLSCREEN = false;
    apply_view();
    EXPECT_TRUE(eventually([&] { return geometry(w) == kept; }));
    close();
    ASSERT_TRUE(eventually([&] { return viewer.ended(); }));
  }
}

TEST_F(ViewerWindow, PictureIsSizedFittedAndPanned) {
  ViewerRun viewer("Tavro — 1");
  Window w = wait_window("Tavro — 1");
  ASSERT_TRUE(w);
  show(640, 360, 11);
  // The first picture sizes the window: 85 % of the screen's ratio, centred.
  EXPECT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(96, 54, 1088u, 612u); }));
  const unsigned long red = kRedRgb, blue = kBlueRgb;
  expect_pixels(
      {{96, 54, red}, {96 + 1087, 54 + 611, blue}, {96 + 272, 54 + 306, red}, {96 + 816, 54 + 306, blue}});

  // A square window: bands above and below the fitted picture (y 131, height 338).
  XMoveResizeWindow(d_, w, 0, 0, 600, 600);
  XSync(d_, False);
  expect_pixels(
      {{300, 130, kBlack}, {150, 131, red}, {450, 468, blue}, {300, 469, kBlack}, {0, 599, kBlack}});

  // At 1:1 the wider picture is panned by the pointer (in the middle: x -20) and centred vertically.
  NATIVE = true;
  apply_view();
  expect_pixels({{300, 119, kBlack}, {0, 120, red}, {299, 479, red}, {300, 479, blue}, {300, 480, kBlack}});
  NATIVE = false;
  apply_view();
  expect_pixels({{300, 130, kBlack}, {150, 131, red}});

  // Without a window manager, full screen covers the monitor and leaving it restores the window.
  FULLSCREEN = true;
  apply_view();
  EXPECT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(0, 0, 1280u, 720u); }));
  expect_pixels({{0, 0, red}, {1279, 719, blue}});  // 1280 x 720: fitted exactly, no bands
  FULLSCREEN = false;
  apply_view();
  EXPECT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(0, 0, 600u, 600u); }));
}

// Only the parts that changed are drawn again, yet the window ends up as if each picture had been
// drawn whole: scaled smoothly, the pixels next to a changed part change too.
TEST_F(ViewerWindow, ChangedPartsAloneLeaveTheWindowAsAWholeDrawingWould) {
  constexpr uint64_t w = 640, h = 360;
  // Every row and column block its own shade, so that a pixel drawn from a wrong neighbour shows.
  std::vector<uint8_t> base(w * h * 3 / 2, 128);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) base[y * w + x] = static_cast<uint8_t>(16 + (y * 7 + x * 3) % 200);
  // `base` with the rectangle of rows [y0, y1) and columns [x0, x1) in one colour.
  auto with_patch = [&](uint64_t y0, uint64_t y1, uint64_t x0, uint64_t x1, uint8_t luma, uint8_t cb) {
    auto p = base;
    for (uint64_t y = y0; y < y1; ++y)
      std::fill(p.begin() + static_cast<long>(y * w + x0), p.begin() + static_cast<long>(y * w + x1), luma);
    for (uint64_t y = y0 / 2; y < y1 / 2; ++y)
      std::fill(p.begin() + static_cast<long>(w * h + y * w / 2 + x0 / 2),
                p.begin() + static_cast<long>(w * h + y * w / 2 + x1 / 2), cb);
    return p;
  };
  const auto last = with_patch(200, 204, 501, 640, 30, 200);
  std::vector<unsigned long> parts;
  {
    ViewerRun viewer("Tavro — parts");
    Window win = wait_window("Tavro — parts");
    ASSERT_TRUE(win);
    show(w, h, base, 1);
    ASSERT_TRUE(eventually([&] { return geometry(win) == std::make_tuple(96, 54, 1088u, 612u); }));
    show(w, h, base, 2);  // a picture like the one shown
    show(w, h, with_patch(100, 110, 200, 330, 235, 40), 3);
    show(w, h, with_patch(101, 103, 201, 203, 60, 90), 4);  // inside the last part, odd columns
    show(w, h, last, 5);  // the old part back as it was, a new one at the right edge
    parts = pixels(96, 54, 1088, 612);
  }
  // The same picture drawn whole, as the first one of a new window of the same size and place.
  ViewerRun viewer("Tavro — whole");
  Window win = wait_window("Tavro — whole");
  ASSERT_TRUE(win);
  show(w, h, last, 6);
  ASSERT_TRUE(eventually([&] { return geometry(win) == std::make_tuple(96, 54, 1088u, 612u); }));
  show(w, h, last, 7);
  const auto whole = pixels(96, 54, 1088, 612);
  ASSERT_EQ(parts.size(), whole.size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < whole.size(); ++i)
    if (parts[i] != whole[i] && differ++ == 0) first = i;
  EXPECT_EQ(differ, 0u) << "first at window pixel " << first % 1088 << "," << first / 1088;
}

TEST_F(ViewerWindow, MouseAndKeysBecomeInputEvents) {
  ViewerRun viewer("Tavro — 2");
  Window w = wait_window("Tavro — 2");
  ASSERT_TRUE(w);
  host_screen(1920, 1080);                                    // the window appears, and waits for the picture
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));  // focused: the keyboard is ours
  fake_move(300, 300);
  fake_button(1, true);
  fake_button(1, false);
  // Keys go to the host with or without a picture, and the window handles its events in order: once
  // the key arrives, the clicks before it were handled too, and dropped (nothing came before it).
  fake_key(XK_z, true);
  fake_key(XK_z, false);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x1D, true}));
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x1D, false}));
  show(640, 360, 21);
  ASSERT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(96, 54, 1088u, 612u); }));
  EXPECT_EQ(viewer.next(true), std::nullopt);

  fake_move(96, 54);
  EXPECT_TRUE(viewer.move_to(0, 0));
  fake_move(96 + 1087, 54 + 611);
  EXPECT_TRUE(viewer.move_to(65535, 65535));
  fake_move(96 + 1087, 54);
  fake_button(3, true);
  fake_move(50, 20);  // dragged out of the window: the press keeps the pointer
  fake_button(3, false);
  fake_move(300, 300);
  fake_button(4, true);
  fake_button(4, false);
  fake_button(6, true);
  fake_button(6, false);
  fake_key(XK_a, true);
  fake_key(XK_a, false);
  fake_key(XK_Shift_L, true);
  const std::vector<RemoteInput> want = {
      input::Button{1, true, 65535, 0},
      input::Button{1, false, 0, 0},
      input::Wheel{0, 120},
      input::Wheel{120, 0},
      input::Key{0x04, true},
      input::Key{0x04, false},
      input::Key{0xE1, true},
  };
  for (const auto& e : want) EXPECT_EQ(viewer.next(), e);

  // Focus moves to another window: Shift is released on the host and the keyboard is given back.
  Window other = XCreateSimpleWindow(d_, root_, 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(d_, other);
  XSync(d_, False);
  eventually([&] {
    XSetInputFocus(d_, other, RevertToParent, CurrentTime);
    XSync(d_, False);
    Window f;
    int rev;
    XGetInputFocus(d_, &f, &rev);
    return f == other;
  });
  EXPECT_EQ(viewer.next(), RemoteInput(input::Key{0xE1, false}));
  EXPECT_TRUE(eventually([&] { return keyboard_free(); }));
  fake_key(XK_Shift_L, false);
  fake_key(XK_b, true);  // pressed elsewhere, released over the viewer: swallowed

  focus();
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  fake_key(XK_b, false);
  fake_key(XK_c, true);
  EXPECT_EQ(viewer.next(), RemoteInput(input::Key{0x06, true}));
  fake_key(XK_c, false);
  EXPECT_EQ(viewer.next(), RemoteInput(input::Key{0x06, false}));
}

// The host's keyboard does not repeat the operator's keys by itself: the operator's repeats of a
// held key go to the host as presses again, with one release at the end.
TEST_F(ViewerWindow, AHeldKeyRepeatsAsPresses) {
  XkbSetAutoRepeatRate(d_, XkbUseCoreKbd, 30, 10);
  XSync(d_, False);
  ViewerRun viewer("Tavro — 9");
  ASSERT_TRUE(wait_window("Tavro — 9"));
  host_screen(1920, 1080);
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  fake_key(XK_a, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(viewer.next(), RemoteInput(input::Key{0x04, true})) << i;
  fake_key(XK_a, false);
  std::optional<RemoteInput> in;
  while ((in = viewer.next()) == RemoteInput(input::Key{0x04, true})) {
  }
  EXPECT_EQ(in, RemoteInput(input::Key{0x04, false}));
}

// A host and a viewer on one display: what the host's injector feeds into the display lands in
// the viewer's window, and must not go back to the host; other synthetic input (this test's own,
// as automation or an on-screen keyboard would make it) still does.
TEST_F(ViewerWindow, TheHostsInjectedInputIsNotSentBack) {
  ViewerRun viewer("Tavro — 7");
  Window w = wait_window("Tavro — 7");
  ASSERT_TRUE(w);
  host_screen(1920, 1080);
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  show(640, 360, 71);
  ASSERT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(96, 54, 1088u, 612u); }));
  viewer.drain();

  auto host = spawn_injector([this] { return win::open_input_backend(xvfb_->display()); });
  ASSERT_TRUE(host) << host.error();
  host->send(input::Move{32768, 32768});  // over the middle of the window
  host->send(input::Button{0, true, 32768, 32768});
  host->send(input::Button{0, false, 32768, 32768});
  host->send(input::Wheel{0, 120});
  host->send(input::Key{0x1D, true});
  host->send(input::Key{0x1D, false});
  *host = InjectorTx();  // every event injected and the injector gone
  // The host's events came first; the first event the viewer sends is this one.
  fake_key(XK_a, true);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x04, true}));
  fake_key(XK_a, false);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x04, false}));
  fake_move(96, 54);
  EXPECT_TRUE(viewer.move_to(0, 0));
}

// The server repeats a held key on its own, without the injector's mark and without a raw event,
// for as long as the key stays down; meanwhile the user's input goes on.
TEST_F(ViewerWindow, AKeyTheHostHoldsDoesNotComeBackByItsRepeats) {
  XkbSetAutoRepeatRate(d_, XkbUseCoreKbd, 30, 10);
  XSync(d_, False);
  ViewerRun viewer("Tavro — 8");
  Window w = wait_window("Tavro — 8");
  ASSERT_TRUE(w);
  host_screen(1920, 1080);
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  show(640, 360, 81);
  ASSERT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(96, 54, 1088u, 612u); }));
  viewer.drain();

  auto host = spawn_injector([this] { return win::open_input_backend(xvfb_->display()); });
  ASSERT_TRUE(host) << host.error();
  host->send(input::Key{0x1D, true});  // Z, held
  const KeyCode z = XKeysymToKeycode(d_, XK_z);
  ASSERT_TRUE(eventually([&] {
    char keys[32];
    XQueryKeymap(d_, keys);
    return (keys[z / 8] >> (z % 8)) & 1;
  }));
  // The press's batch is over before the user moves: a move within it would be the injector's.
  ASSERT_TRUE(eventually([&] { return !injecting(); }));
  // The user moves the mouse while the host's key is down, and then it repeats for a while
  // (thirty times the repeat interval: a slow machine repeats it less, but never wrongly).
  fake_move(96, 54);
  EXPECT_TRUE(viewer.move_to(0, 0));
  std::this_thread::sleep_for(300ms);
  *host = InjectorTx();  // the key released and the injector gone
  fake_key(XK_a, true);
  EXPECT_EQ(viewer.next(), RemoteInput(input::Key{0x04, true}));
  fake_key(XK_a, false);
}

TEST_F(ViewerWindow, ClosingByTheUserOrTheSessionAndAnOlderWindowEndingLate) {
  {
    ViewerRun viewer("Tavro — 3");
    Window w = wait_window("Tavro — 3");
    ASSERT_TRUE(w);
    EXPECT_TRUE(ENABLED);
    close_by_user(w);
    ASSERT_TRUE(eventually([&] { return viewer.ended(); }));
    EXPECT_EQ(viewer.closes(), 1);
    EXPECT_EQ(viewer.how(), WindowEnd::Closed);
    EXPECT_FALSE(ENABLED);
    EXPECT_FALSE(has_window());
  }
  {
    ViewerRun viewer("Tavro — 4");
    ASSERT_TRUE(wait_window("Tavro — 4"));
    close();
    ASSERT_TRUE(eventually([&] { return viewer.ended(); }));
    EXPECT_EQ(viewer.closes(), 1);
    EXPECT_FALSE(has_window());
  }
  // A window that ends after a newer one started leaves the newer one working.
  ViewerRun old_one("Tavro — old");
  Window old_w = wait_window("Tavro — old");
  ASSERT_TRUE(old_w);
  ViewerRun new_one("Tavro — new");
  ASSERT_TRUE(wait_window("Tavro — new"));
  close_by_user(old_w);
  ASSERT_TRUE(eventually([&] { return old_one.ended(); }));
  EXPECT_TRUE(ENABLED);
  EXPECT_TRUE(has_window());
  show(64, 36, 41);  // shown by the new window
  close();
  EXPECT_TRUE(eventually([&] { return new_one.ended(); }));
}

TEST_F(ViewerWindow, StuckWindowThreadGivesTheKeyboardBack) {
  std::atomic<bool> block{true};
  ViewerRun viewer("Tavro — 5", [&](const RemoteInput& in) {
    if (std::holds_alternative<input::Key>(in))
      while (block) std::this_thread::sleep_for(10ms);
  });
  ASSERT_TRUE(wait_window("Tavro — 5"));
  host_screen(1920, 1080);
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  fake_key(XK_a, true);  // the window thread now hangs in the input sink
  EXPECT_TRUE(eventually([&] { return keyboard_free(); }, 15s));
  // The window is gone: its owner is told why while the thread still hangs, and once.
  EXPECT_TRUE(eventually([&] { return viewer.closes() == 1; }));
  EXPECT_EQ(viewer.how(), WindowEnd::Unresponsive);
  EXPECT_FALSE(viewer.ended());
  block = false;
  EXPECT_TRUE(eventually([&] { return viewer.ended(); }));
  EXPECT_EQ(viewer.closes(), 1);
  fake_key(XK_a, false);
}

// A window thread that waits for a stopped (or starved) server is not stuck: it keeps the keyboard
// and goes on once the server does.
TEST_F(ViewerWindow, WaitingForAStoppedServerKeepsTheKeyboard) {
  ViewerRun viewer("Tavro — 7");
  ASSERT_TRUE(wait_window("Tavro — 7"));
  host_screen(1920, 1080);
  ASSERT_TRUE(eventually([&] { return !keyboard_free(); }));
  ASSERT_EQ(kill(xvfb_->pid(), SIGSTOP), 0);
  focus();                          // the window thread now waits for the server's answers
  std::this_thread::sleep_for(3s);  // a stall longer than the watchdog gives a stuck thread
  ASSERT_EQ(kill(xvfb_->pid(), SIGCONT), 0);
  fake_key(XK_a, true);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x04, true}));
  fake_key(XK_a, false);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x04, false}));
  // Still the window's keyboard once the watchdog's time is over again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(viewer.ended());
  EXPECT_FALSE(keyboard_free());
  fake_key(XK_b, true);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x05, true}));
  fake_key(XK_b, false);
  EXPECT_EQ(viewer.next(true), RemoteInput(input::Key{0x05, false}));
}

TEST_F(ViewerWindow, FullScreenAndFocusUnderAWindowManager) {
  tav_test::TempDir home;
  auto wm = tav_test::Process::start({"openbox", "--sm-disable"},
                                     {{"DISPLAY", xvfb_->display()},
                                      {"HOME", home.path().string()},
                                      {"XDG_CONFIG_HOME", home.path().string()},
                                      {"XDG_CACHE_HOME", home.path().string()}},
                                     home.path() / "openbox.log");
  ASSERT_TRUE(wm);
  // The window manager is at work once it has framed a window of ours.
  Window probe = XCreateSimpleWindow(d_, root_, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d_, probe);
  ASSERT_TRUE(eventually(
      [&] {
        Window r, parent, *kids = nullptr;
        unsigned n;
        XQueryTree(d_, probe, &r, &parent, &kids, &n);
        if (kids) XFree(kids);
        return parent != root_;
      },
      30s));
  XDestroyWindow(d_, probe);

  ViewerRun viewer("Tavro — 6");
  Window w = wait_window("Tavro — 6");
  ASSERT_TRUE(w);
  show(640, 360, 61);
  std::tuple<int, int, unsigned, unsigned> windowed;
  // Its place once the window manager shows it in its frame (it has its size before it is mapped).
  bool sized = eventually([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    windowed = geometry(w);
    return a.map_state == IsViewable && std::get<2>(windowed) == 1088u && std::get<3>(windowed) == 612u;
  });
  ASSERT_TRUE(sized) << std::get<0>(windowed) << "," << std::get<1>(windowed) << " " << std::get<2>(windowed)
                     << "x" << std::get<3>(windowed);
  FULLSCREEN = true;
  apply_view();
  EXPECT_TRUE(eventually([&] { return geometry(w) == std::make_tuple(0, 0, 1280u, 720u); }));
  apply_view();  // still full screen: nothing changes
  FULLSCREEN = false;
  apply_view();
  EXPECT_TRUE(eventually([&] { return geometry(w) == windowed; }));

  // Another window takes the focus; a focus request brings the viewer back.
  Window other = XCreateSimpleWindow(d_, root_, 0, 0, 200, 200, 0, 0, 0);
  XMapWindow(d_, other);
  XSync(d_, False);
  ASSERT_TRUE(eventually([&] {
    XSetInputFocus(d_, other, RevertToParent, CurrentTime);
    XSync(d_, False);
    return keyboard_free();
  }));
  focus();
  EXPECT_TRUE(eventually([&] { return !keyboard_free(); }));
}
