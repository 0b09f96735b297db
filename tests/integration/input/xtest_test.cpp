// Injection into a real X server: the pointer lands where expected, clicks and keys reach a window
// with the right buttons and key symbols, and the injector lets go of everything when it ends.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <tuple>

#include "support/process.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/input/inject.h"
#include "tav_engine/input/x_connection.h"

// After the test framework: Xlib's macros (None, Bool...) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/x_desk.h"

using namespace tav_engine;
using namespace tav_engine::input;
using namespace std::chrono_literals;

namespace {

class XTestInjection : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = tav_test::Xvfb::start(1280, 720);
    ASSERT_TRUE(xvfb_);
    d_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(d_);
    root_ = DefaultRootWindow(d_);
    win_ = XCreateSimpleWindow(d_, root_, 0, 0, 1280, 720, 0, 0, 0);
    XSelectInput(d_, win_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | ExposureMask);
    XMapWindow(d_, win_);
    wait_for(Expose);
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
    win::CAPTURED.set(std::nullopt);
  }
  void TearDown() override {
    win::CAPTURED.set(std::nullopt);
    if (d_) XCloseDisplay(d_);
  }

  std::unique_ptr<win::InputBackend> backend() {
    auto b = win::open_input_backend(xvfb_->display());
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
  }

  std::optional<XEvent> wait_for(int type) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == type) return ev;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return std::nullopt;
  }

  std::pair<int, int> pointer(unsigned* mask = nullptr) {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned m = 0;
    XQueryPointer(d_, root_, &r, &c, &rx, &ry, &wx, &wy, &m);
    if (mask) *mask = m;
    return {rx, ry};
  }

  KeySym keysym(const XEvent& ev) { return XkbKeycodeToKeysym(d_, ev.xkey.keycode, 0, 0); }

  // Whether any key or mouse button is down on the server.
  bool anything_down() {
    char keys[32];
    XQueryKeymap(d_, keys);
    unsigned mask = 0;
    pointer(&mask);
    return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; }) ||
           (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
  }

  // The keys (key codes) and the buttons down, for a failure's message.
  std::string held_text() {
    char keys[32];
    XQueryKeymap(d_, keys);
    std::string s = "keys:";
    for (int k = 0; k < 256; ++k)
      if (keys[k / 8] & (1 << (k % 8))) s += " " + std::to_string(k);
    unsigned mask = 0;
    pointer(&mask);
    return s + ", button mask " + std::to_string(mask >> 8);
  }

  bool key_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(d_, keys);
    KeyCode kc = XKeysymToKeycode(d_, sym);
    return keys[kc / 8] & (1 << (kc % 8));
  }

  std::optional<tav_test::Xvfb> xvfb_;
  Display* d_ = nullptr;
  Window root_ = 0, win_ = 0;
};

}  // namespace

TEST_F(XTestInjection, PointerLandsOverTheCapturedArea) {
  win::Injector inj(backend());
  struct Case {
    std::optional<win::CapturedMonitor> captured;
    uint16_t x, y;
    std::pair<int, int> want;
  };
  const win::CapturedMonitor quarter{1, 640, 360, 640, 360, false};
  const Case cases[] = {
      {std::nullopt, 65535, 32768, {1279, 360}},
      {std::nullopt, 0, 65535, {0, 719}},
      {quarter, 0, 0, {640, 360}},
      {quarter, 65535, 65535, {1279, 719}},
      {quarter, 32768, 0, {960, 360}},
  };
  for (const auto& c : cases) {
    win::CAPTURED.set(c.captured);
    inj.inject(Move{c.x, c.y});
    EXPECT_EQ(pointer(), c.want) << c.x << "," << c.y;
  }
}

TEST_F(XTestInjection, ClicksWheelAndKeysReachTheWindow) {
  win::Injector inj(backend());
  struct Click {
    RemoteInput in;
    int type;
    unsigned button;
    int x, y;
  };
  const Click clicks[] = {
      {Button{0, true, 0, 0}, ButtonPress, 1, 0, 0},
      {Button{0, false, 65535, 0}, ButtonRelease, 1, 1279, 0},
      {Button{1, true, 32768, 32768}, ButtonPress, 3, 640, 360},
      {Button{1, false, 32768, 32768}, ButtonRelease, 3, 640, 360},
      {Button{9, true, 100, 100}, ButtonPress, 2, 2, 1},
      {Button{9, false, 100, 100}, ButtonRelease, 2, 2, 1},
      {Wheel{0, 120}, ButtonPress, 4, 2, 1},
      {Wheel{0, -120}, ButtonPress, 5, 2, 1},
      {Wheel{120, 0}, ButtonPress, 6, 2, 1},
      {Wheel{-120, 0}, ButtonPress, 7, 2, 1},
  };
  for (const auto& c : clicks) {
    inj.inject(c.in);
    auto ev = wait_for(c.type);
    ASSERT_TRUE(ev) << c.button;
    EXPECT_EQ(ev->xbutton.button, c.button);
    EXPECT_EQ(std::make_pair(ev->xbutton.x, ev->xbutton.y), std::make_pair(c.x, c.y)) << c.button;
  }

  struct Press {
    uint16_t usage;
    KeySym sym;
  };
  const Press presses[] = {{0x04, XK_a},        {0x27, XK_0},         {0x28, XK_Return},
                           {0xE1, XK_Shift_L},  {0xE4, XK_Control_R}, {0x52, XK_Up},
                           {0x58, XK_KP_Enter}, {0x3A, XK_F1},        {0x4C, XK_Delete},
                           {0xE3, XK_Super_L},  {0x35, XK_grave},     {0x54, XK_KP_Divide}};
  for (const auto& p : presses) {
    inj.inject(Key{p.usage, true});
    auto down = wait_for(KeyPress);
    ASSERT_TRUE(down) << std::hex << p.usage;
    EXPECT_EQ(keysym(*down), p.sym) << std::hex << p.usage;
    inj.inject(Key{p.usage, false});
    auto up = wait_for(KeyRelease);
    ASSERT_TRUE(up) << std::hex << p.usage;
    EXPECT_EQ(keysym(*up), p.sym) << std::hex << p.usage;
  }
}

TEST_F(XTestInjection, InjectorReleasesOnRequestAndWhenItEnds) {
  auto tx = spawn_injector([this] { return win::open_input_backend(xvfb_->display()); });
  ASSERT_TRUE(tx);
  auto eventually = [&](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto button1 = [&] {
    unsigned mask = 0;
    pointer(&mask);
    return (mask & Button1Mask) != 0;
  };

  for (bool by_request : {true, false}) {
    tx->send(Key{0xE1, true});
    tx->send(Button{0, true, 32768, 32768});
    ASSERT_TRUE(eventually([&] { return key_down(XK_Shift_L) && button1(); }));
    tx->send(Move{0, 0});  // the release happens where the button went down
    if (by_request)
      tx->release_held();
    else
      *tx = InjectorTx();
    EXPECT_TRUE(eventually([&] { return !key_down(XK_Shift_L) && !button1(); })) << by_request;
    auto up = wait_for(ButtonRelease);
    ASSERT_TRUE(up);
    EXPECT_EQ(std::make_pair(up->xbutton.x, up->xbutton.y), std::make_pair(640, 360));
  }
}

// The host's keyboard repeats a key of the operator only as often as the operator's side sends
// its press again: a release that comes late (a network that stalls just after the press, an
// operator gone and let go of later) types nothing more, at Xvfb's usual 660 ms delay and 25
// repeats a second. The keyboard's repeat settings, the user's own, are as before afterwards.
TEST_F(XTestInjection, KeysRepeatOnlyAsTheOperatorSends) {
  struct Step {
    std::chrono::milliseconds at;   // since the first step
    std::optional<RemoteInput> in;  // nothing: the injector is told to let go of what it holds
  };
  struct Case {
    const char* name;
    KeySym sym;
    std::vector<Step> steps;
    int presses;  // the press and the operator's repeats
  };
  const Key a{0x04, true}, a_up{0x04, false}, backspace{0x2A, true}, caps{0x39, true}, caps_up{0x39, false};
  const Case cases[] = {
      {"release 3 s late", XK_a, {{0ms, a}, {3000ms, a_up}}, 1},
      {"operator gone, let go of 3 s later", XK_BackSpace, {{0ms, backspace}, {3000ms, std::nullopt}}, 1},
      {"operator's repeats", XK_a, {{0ms, a}, {700ms, a}, {740ms, a}, {780ms, a}, {3000ms, a_up}}, 4},
      // A key the host's keyboard never repeats: toggled once, however often the operator's
      // system repeats it.
      {"operator's repeats of Caps Lock",
       XK_Caps_Lock,
       {{0ms, caps}, {700ms, caps}, {740ms, caps}, {1000ms, caps_up}},
       1},
  };
  auto repeat_state = [&] {
    XKeyboardState k{};
    XGetKeyboardControl(d_, &k);
    XkbDescPtr xkb = XkbGetMap(d_, 0, XkbUseCoreKbd);
    bool repeat_keys = false;
    if (xkb && XkbGetControls(d_, XkbAllControlsMask, xkb) == Success)
      repeat_keys = xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask;
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    return std::make_tuple(k.global_auto_repeat, std::string(k.auto_repeats, k.auto_repeats + 32),
                           repeat_keys);
  };
  auto tx = spawn_injector([this] { return win::open_input_backend(xvfb_->display()); });
  ASSERT_TRUE(tx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyCode kc = XKeysymToKeycode(d_, c.sym);
    const auto before = repeat_state();
    const bool repeats_here = std::get<1>(before)[kc / 8] & (1 << (kc % 8));
    ASSERT_EQ(repeats_here, c.sym != XK_Caps_Lock) << "the server's own setting for the key";
    // The pointer starts away from where the last move below puts it (the case before left it there).
    tx->send(Move{0, 0});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         pointer() != std::make_pair(0, 0) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pointer(), std::make_pair(0, 0));
    const auto start = std::chrono::steady_clock::now();
    for (const auto& step : c.steps) {
      std::this_thread::sleep_until(start + step.at);
      if (step.in)
        tx->send(*step.in);
      else
        tx->release_held();
    }
    // Then the pointer to the corner: once it is there, the injector has done everything before.
    tx->send(Move{65535, 65535});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         pointer() != std::make_pair(1279, 719) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pointer(), std::make_pair(1279, 719));
    ASSERT_FALSE(key_down(c.sym));
    // Every event of the key is ahead of the answer to a round trip that follows its release.
    XSync(d_, False);
    int presses = 0, releases = 0;
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if ((ev.type == KeyPress || ev.type == KeyRelease) && ev.xkey.keycode == kc)
        ++(ev.type == KeyPress ? presses : releases);
    }
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(releases, c.presses);
    EXPECT_EQ(repeat_state(), before);
  }
}

// A peer that sends far more than the desktop takes: Shift pressed and released 25,100 times, and
// random messages of every kind followed by the release of every button and key. What the
// injector cannot keep up with is shed, but nothing stays pressed once the last event is in.
TEST_F(XTestInjection, FloodsEndWithNothingHeld) {
  auto shift = [](std::vector<RemoteInput>& out) {
    for (int i = 0; i < 25'100; ++i) out.push_back(Key{0xE1, i % 2 == 0});
  };
  auto fuzz = [](std::vector<RemoteInput>& out) {
    std::mt19937 rng(11);
    for (int i = 0; i < 100'000; ++i) {
      // A type byte around the input ones and a length around theirs, the rest random: what
      // decodes goes to the injector, as the session hands it on.
      std::vector<uint8_t> msg(1 + rng() % 8);
      for (auto& b : msg) b = static_cast<uint8_t>(rng());
      msg[0] = static_cast<uint8_t>(0x13 + rng() % 6);
      if (auto in = decode(msg)) out.push_back(*in);
    }
    for (uint8_t b = 0; b < 3; ++b) out.push_back(Button{b, false, 0, 0});
    for (uint16_t u = 0; u <= 0xE7; ++u) out.push_back(Key{u, false});
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<RemoteInput>&)> make;
    std::chrono::milliseconds spread;  // over how long the events are sent; 0: at once
  };
  const Case cases[] = {{"Shift, at once", shift, 0ms},
                        {"Shift, over 3 s", shift, 3000ms},
                        {"random messages, at once", fuzz, 0ms},
                        {"random messages, over 3 s", fuzz, 3000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RemoteInput> events;
    c.make(events);
    auto tx = spawn_injector([this] { return win::open_input_backend(xvfb_->display()); });
    ASSERT_TRUE(tx);
    // The pointer starts away from where the last move below puts it (the previous case left it
    // there).
    tx->send(Move{0, 0});
    for (auto end = std::chrono::steady_clock::now() + 30s;
         pointer() != std::make_pair(0, 0) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pointer(), std::make_pair(0, 0));
    size_t shed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < events.size(); ++i) {
      if (c.spread > 0ms) std::this_thread::sleep_until(start + c.spread * i / events.size());
      shed += tx->send(events[i]) == Sent::Full;
    }
    const auto last = std::chrono::steady_clock::now();
    // Then the pointer to the bottom right corner: once it is there, the injector has done
    // everything before it (a move that finds the queue full is given up: it is sent again).
    while (tx->send(Move{65535, 65535}) == Sent::Full) std::this_thread::yield();
    // The bound only ends a wait that would otherwise never end.
    bool through = false;
    while (!(through = pointer() == std::make_pair(1279, 719)) &&
           std::chrono::steady_clock::now() - last < 60s)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(through);
    EXPECT_FALSE(anything_down()) << held_text();
    std::cout << c.name << ": " << events.size() << " events in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count() << " ms, "
              << shed << " shed; all injected "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       last)
                     .count()
              << " ms after the last" << std::endl;
    *tx = InjectorTx();
  }
}

TEST_F(XTestInjection, LosingTheServerDoesNotEndTheProcess) {
  win::Injector inj(backend());
  inj.inject(Move{1, 1});
  XCloseDisplay(d_);
  d_ = nullptr;
  xvfb_.reset();  // the server goes away under the injector's connection
  // The process goes on, and the input that found no server is reported as not done.
  std::vector<std::string> lines;
  common::set_diag_sink([&](std::string_view l) { lines.emplace_back(l); });
  inj.inject(Move{2, 2});
  inj.inject(Key{0x04, true});
  common::set_diag_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "управление: SendInput выполнил 0 из 1 (окно с правами администратора?)",
                       "управление: SendInput выполнил 0 из 1 (окно с правами администратора?)"}));
}

// The mark is one root property: a second injector of the process (a session's still releasing
// its keys while the next one's starts) must not end it while the first one's batch is under way.
TEST_F(XTestInjection, TwoInjectorsBatchesTakeTurns) {
  auto first = backend(), second = backend();
  ASSERT_TRUE(first && second);
  auto marked = [&] { return tav_test::injector_marked(d_, root_); };
  first->move(10, 10);
  first->desktop();  // a round trip: the server has the mark and the move
  ASSERT_TRUE(marked());
  std::atomic<bool> second_done{false};
  std::thread other([&] {
    second->move(20, 20);
    second->commit();
    second_done = true;
  });
  // A batch that did not wait would be over, and the mark gone, long before this.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(second_done.load());
  EXPECT_TRUE(marked());
  first->move(30, 30);
  EXPECT_EQ(first->commit(), 0u);
  other.join();
  EXPECT_TRUE(second_done.load());
  EXPECT_FALSE(marked());
}

TEST_F(XTestInjection, MovesOverAnInvisibleCursorAreCounted) {
  // The right half of the screen shows no cursor.
  Window right = XCreateSimpleWindow(d_, win_, 640, 0, 640, 720, 0, 0, 0);
  char none = 0;
  Pixmap empty = XCreateBitmapFromData(d_, right, &none, 1, 1);
  XColor black{};
  Cursor blank = XCreatePixmapCursor(d_, empty, empty, &black, &black, 0, 0);
  XDefineCursor(d_, right, blank);
  XMapWindow(d_, right);
  XSync(d_, False);

  win::Injector inj(backend());
  auto counted = [&](uint16_t x) {
    uint64_t before = win::MOVES_CURSOR_HIDDEN;
    inj.inject(Move{x, 100});
    return win::MOVES_CURSOR_HIDDEN > before;
  };
  // The cursor changes a moment after the pointer crosses into the window (a long moment on a
  // loaded machine): up to 30 s.
  auto soon = [](auto cond) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (cond()) return true;
    return false;
  };
  // Each move is counted by the cursor as it was before the move.
  EXPECT_TRUE(soon([&] { return !counted(100); }));
  EXPECT_TRUE(soon([&] { return counted(60000); }));
  EXPECT_TRUE(soon([&] { return !counted(200); }));
}
