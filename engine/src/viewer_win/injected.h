#pragma once
// Which input events on the viewer's display the host's own injector made, so that a viewer and a
// host on one display cannot feed each other. Knows nothing of X: the window's X11 back end feeds
// it what the server reports, in the order reported.
//
// What the decision rests on: the server handles the injector's requests one after the other and
// writes the events they cause to the viewer's connection in that order. So the viewer sees the
// injector's property appear, then for each synthetic event its raw event followed by the core
// event it became, then the property go away. Two events of the injector reach the viewer without
// a raw event of their own, though: the server's key repeat of a key the injector holds pressed,
// which comes whenever the key has been down long enough, marked or not; and nothing else of the
// injector's. So a pointer event is judged by the latest raw event, a key by the raw event right
// before it when that is its own, and a key without one passes only as a repeat of a key this
// window passed as pressed (never as the injector's repeat, whatever raw event came last).
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace tav_engine::viewer_win::detail {

class InjectedInput {
 public:
  enum class Kind { PointerMove, ButtonDown, ButtonUp, KeyDown, KeyUp };

  // Without raw events nothing can be told apart: every event passes.
  void cannot_tell() { blind_ = true; }
  // The injector's root property was set (true) or deleted (false).
  void injecting(bool on) { injecting_ = on; }
  // The slave devices through which synthetic (XTEST) input comes.
  void xtest_devices(std::set<int> ids) { xtest_ = std::move(ids); }
  // A raw event of device `source`; `detail` is the key code or button number.
  void raw(Kind kind, unsigned detail, int source);
  // Whether the core event reached the window as the user's input (true) or is the injector's.
  bool user(Kind kind, unsigned detail);
  // The window lost the keyboard: no key counts as passed pressed any more.
  void keys_released() { passed_keys_.clear(); }

 private:
  struct Raw {
    Kind kind;
    unsigned detail;
    bool injected;
    bool used;  // a key event came of it
  };
  bool blind_ = false;
  bool injecting_ = false;
  std::set<int> xtest_;
  std::optional<Raw> latest_;       // the newest raw event
  std::set<unsigned> passed_keys_;  // key codes passed as pressed and not released since
};

}  // namespace tav_engine::viewer_win::detail
