// An operator that goes away while it holds keys and a mouse button: the host service, injecting
// into a real X server, lets go of them without waiting for the operator's 60 s to come back, and
// the held letter meanwhile types once, not again and again by the server's repeat.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <thread>

#include "support/facade_host.h"
#include "support/process.h"
#include "support/signal_server.h"

// After the test framework: Xlib's macros (None, Bool...) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace tav_test;
using namespace std::chrono_literals;

namespace {

class LostOperator : public testing::Test {
 protected:
  void SetUp() override {
    signal_ = SignalServer::start();
    ASSERT_TRUE(signal_);
    xvfb_ = Xvfb::start(640, 480);  // the host's screen
    ASSERT_TRUE(xvfb_);
    d_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(d_);
    // What the host's user has in front: a window with the keyboard.
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(d_, win_, KeyPressMask | ExposureMask);
    XMapWindow(d_, win_);
    XEvent exposed;
    XWindowEvent(d_, win_, ExposureMask, &exposed);
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  std::map<std::string, std::string> env(const LoggedRun& side) {
    return {{"TAV_DATA_DIR", side.data->path().string()},
            {"TAV_SERVER", signal_->ws_url()},
            {"TAV_NO_TURN", "1"},
            {"DISPLAY", xvfb_->display()}};
  }

  bool key_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(d_, keys);
    KeyCode kc = XKeysymToKeycode(d_, sym);
    return keys[kc / 8] & (1 << (kc % 8));
  }
  // Presses of a key that reached the window since the last call; every press made before the
  // call is counted (its event is ahead of the round trip's answer).
  int presses(KeySym sym) {
    XSync(d_, False);
    const KeyCode kc = XKeysymToKeycode(d_, sym);
    int n = 0;
    for (XEvent ev; XCheckWindowEvent(d_, win_, KeyPressMask, &ev);) n += ev.xkey.keycode == kc;
    return n;
  }
  // Whether keys repeat and which: the setting of the host's user.
  std::pair<int, std::string> repeat_settings() {
    XKeyboardState k{};
    XGetKeyboardControl(d_, &k);
    return {k.global_auto_repeat, std::string(k.auto_repeats, k.auto_repeats + 32)};
  }
  bool button1_down() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask & Button1Mask;
  }

  std::optional<SignalServer> signal_;
  std::optional<Xvfb> xvfb_;
  Display* d_ = nullptr;
  Window win_ = 0;
};

}  // namespace

// Killed: its signalling connection closes and the server tells the host at once. Frozen: nothing
// tells the host; the operator just falls silent, and the host calls the connection lost after
// 5 s. Either way the keys are let go of while the host still waits for the operator, well before
// its 60 s are over; the frozen operator's before the host even calls the connection lost.
TEST_F(LostOperator, HeldKeysAreReleasedAtOnce) {
  struct Case {
    const char* name;
    int signal;
    bool before_loss;  // released before the host reports the loss
  };
  const Case cases[] = {{"killed", SIGKILL, false}, {"frozen", SIGSTOP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = repeat_settings();
    presses(XK_a);  // the cases before
    FacadeHost host;
    LoggedRun op;
    host.proc = Process::start({FACADE_DRIVER, "host", "--inject"}, env(host), host.out);
    ASSERT_TRUE(host.proc);
    ASSERT_TRUE(host.wait_for("EVENT Ready", 1, 60s)) << host.output();
    const std::string id = host.id();
    const std::string code = host.code();
    op.proc = Process::start({SESSION_DRIVER, "operator", id, "--code", code, "--hold"}, env(op), op.out);
    ASSERT_TRUE(op.proc);
    ASSERT_TRUE(op.wait_for("HELD", 1, 120s)) << op.output() << host.output();
    auto until = [&](auto cond, std::chrono::seconds bound) {
      for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(10ms))
        if (cond()) return true;
      return false;
    };
    ASSERT_TRUE(until([&] { return key_down(XK_Shift_L) && key_down(XK_a) && button1_down(); }, 60s))
        << host.output();

    kill(op.proc->pid(), c.signal);
    const auto gone = std::chrono::steady_clock::now();
    // The output is read before the screen: a release seen with no report of the loss before it
    // came before the report.
    bool loss_reported_first = false;
    const bool released = until(
        [&] {
          loss_reported_first = host.has("EVENT Reconnecting");
          return !key_down(XK_Shift_L) && !key_down(XK_a) && !button1_down();
        },
        50s);  // less than the time the host waits for the operator to come back
    EXPECT_TRUE(released) << host.output();
    if (c.before_loss) {
      EXPECT_FALSE(loss_reported_first) << host.output();
    }
    std::cout << c.name << ": released "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       gone)
                     .count()
              << " ms after the operator went" << std::endl;
    EXPECT_EQ(presses(XK_a), 1);
    EXPECT_EQ(repeat_settings(), settings);
    EXPECT_TRUE(host.proc->running()) << host.output();
    kill(op.proc->pid(), SIGKILL);
  }
}
