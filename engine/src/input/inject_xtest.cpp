// Input injection into an X display through the XTest extension.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <mutex>
#include <utility>

#include "tav_engine/input/inject.h"
#include "tav_engine/input/x_connection.h"

namespace tav_engine::win {
namespace {

unsigned x_button(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
    case PointerButton::WheelUp:
      return 4;
    case PointerButton::WheelDown:
      return 5;
    case PointerButton::WheelLeft:
      return 6;
    case PointerButton::WheelRight:
      return 7;
  }
  return 1;
}

// The mark is one property for the whole display, so the injectors of this process take turns
// with their batches: one's deletion must never end another's mark while that one injects (a
// session's injector still releasing its keys while the next session's starts).
std::mutex& batch_turn = *new std::mutex;

int clamp_int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, -32768, 32767));
}

class XTestBackend final : public InputBackend {
 public:
  explicit XTestBackend(std::unique_ptr<input::XConnection> x)
      : x_(std::move(x)),
        d_(x_->display()),
        root_(DefaultRootWindow(d_)),
        injecting_(XInternAtom(d_, input::INJECTING_PROPERTY, False)) {
    // Our events must get through even while another client holds a server grab.
    XTestGrabControl(d_, True);
    int error_base = 0;
    if (XFixesQueryExtension(d_, &fixes_event_, &error_base)) {
      XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
      fixes_ = true;
    }
  }
  ~XTestBackend() override {
    if (marked_) XDeleteProperty(d_, root_, injecting_);
    XSync(d_, False);
  }

  DesktopRect desktop() override {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, root_, &a)) return {};
    return {0, 0, a.width, a.height};
  }
  void move(int64_t x, int64_t y) override {
    mark();
    count(XTestFakeMotionEvent(d_, DefaultScreen(d_), clamp_int(x), clamp_int(y), CurrentTime));
  }
  void button(PointerButton b, bool down) override {
    mark();
    count(XTestFakeButtonEvent(d_, x_button(b), down, CurrentTime));
  }
  // A key repeats only as often as the operator's side sends its press again: the server's own
  // repeat would go on typing while a release is late on the way (a stalled network, an operator
  // gone), and with Backspace or Delete that costs the user text.
  void key(input::WinScan code, bool down) override {
    auto evdev = input::win_scan_to_evdev(code);
    if (!evdev) {
      ++refused_;
      return;
    }
    mark();
    const unsigned kc = *evdev + 8;
    if (!down) {
      held_.reset(kc);
      count(XTestFakeKeyEvent(d_, kc, False, CurrentTime));
      return;
    }
    // The server drops a press of a key that is down already: a repeat of the operator lets go
    // and presses again, which is how the server's own repeats reach most clients. A key this
    // keyboard never repeats (a modifier, a lock) stays down as it is: Caps Lock must not toggle,
    // nor a held Ctrl count as taps, because the operator's system repeats them.
    if (held_.test(kc)) {
      if (!repeats(kc, false)) return;
      count(XTestFakeKeyEvent(d_, kc, False, CurrentTime));
    }
    held_.set(kc);
    press_without_server_repeat(kc);
  }
  uint64_t commit() override {
    if (std::exchange(marked_, false)) XDeleteProperty(d_, root_, injecting_);
    XSync(d_, False);
    repeats_.reset();
    if (turn_.owns_lock()) turn_.unlock();
    const uint64_t refused = std::exchange(refused_, 0) + x_->take_errors();
    // Nothing reaches a server that is gone: all of it counts as refused.
    return x_->broken() ? UINT64_MAX : refused;
  }
  std::optional<bool> cursor_hidden() override {
    if (!fixes_) return std::nullopt;
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == fixes_event_ + XFixesCursorNotify) hidden_.reset();
    }
    if (!hidden_) hidden_ = read_hidden();
    return hidden_;
  }

 private:
  void count(Status s) {
    if (!s) ++refused_;
  }
  // The server handles our requests in order: the property is there while it makes our events.
  void mark() {
    if (std::exchange(marked_, true)) return;
    turn_ = std::unique_lock(batch_turn);
    const long on = 1;
    XChangeProperty(d_, root_, injecting_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&on), 1);
  }
  // The server decides at a key's press whether it will repeat the key until its release (it
  // carries the press out before it reads our next request), so the key's repeat is switched off
  // for the press and back on right after it. The setting is the whole keyboard's, the user's
  // own too: the three requests leave in one write, so even when this process dies right after
  // it the server gets them all and no key of the user stays without repeat.
  void press_without_server_repeat(unsigned kc) {
    if (!repeats(kc, true)) {
      count(XTestFakeKeyEvent(d_, kc, True, CurrentTime));
      return;
    }
    XFlush(d_);
    XKeyboardControl c{};
    c.key = static_cast<int>(kc);
    c.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &c);
    count(XTestFakeKeyEvent(d_, kc, True, CurrentTime));
    c.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &c);
    XFlush(d_);
  }
  // Whether the keyboard repeats the key: by its own setting, and with `at_all` only while the
  // keyboard repeats keys at all.
  bool repeats(unsigned kc, bool at_all) {
    if (!repeats_) {
      XKeyboardState now{};  // read once per batch: the user may change it any time
      XGetKeyboardControl(d_, &now);
      repeats_ = now;
    }
    return (repeats_->auto_repeats[kc / 8] & (1 << (kc % 8))) != 0 &&
           (!at_all || repeats_->global_auto_repeat == AutoRepeatModeOn);
  }
  // A cursor whose every pixel is fully transparent does not show.
  std::optional<bool> read_hidden() {
    XFixesCursorImage* img = XFixesGetCursorImage(d_);
    if (!img) return std::nullopt;
    size_t n = size_t{img->width} * img->height;
    bool hidden =
        std::none_of(img->pixels, img->pixels + n, [](unsigned long p) { return (p >> 24) & 0xFF; });
    XFree(img);
    return hidden;
  }

  std::unique_ptr<input::XConnection> x_;
  Display* d_;
  Window root_;
  Atom injecting_;
  bool marked_ = false;
  std::unique_lock<std::mutex> turn_;  // held from a batch's mark until the server carried it out
  bool fixes_ = false;
  int fixes_event_ = 0;
  std::optional<bool> hidden_;
  uint64_t refused_ = 0;
  std::bitset<256> held_;                  // key codes pressed and not released since
  std::optional<XKeyboardState> repeats_;  // the keyboard's repeat settings during this batch
};

}  // namespace

Result<std::unique_ptr<InputBackend>> open_input_backend(const std::string& display) {
  auto x = input::XConnection::open(display);
  if (!x)
    return fail(
        fmt::format("XOpenDisplay: нет соединения с экраном {}", display.empty() ? "$DISPLAY" : display));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(x->display(), &event_base, &error_base, &major, &minor))
    return fail("XTestQueryExtension: у экрана нет расширения XTEST");
  return std::make_unique<XTestBackend>(std::move(x));
}

}  // namespace tav_engine::win
