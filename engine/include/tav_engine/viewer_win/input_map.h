#pragma once
// The viewer's mouse and keys as input events for the host: the buttons and keys it has sent as
// pressed, so that releases match presses and nothing stays pressed on the host when the window
// loses the focus.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "tav_engine/input/remote_input.h"
#include "tav_engine/viewer_win/layout.h"

namespace tav_engine::viewer_win {

enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2 };

class InputMap {
 public:
  // The picture is on screen at `dest`; pointer input counts from the first call on.
  void drawn(const Rect& dest);
  const Rect& dest() const { return dest_; }

  // Pointer input before the first picture is dropped: it would land where the operator sees
  // nothing. A release of a button that was not sent as pressed is dropped too.
  std::optional<input::RemoteInput> move(int64_t px, int64_t py);
  std::optional<input::RemoteInput> button(MouseButton b, bool down, int64_t px, int64_t py);
  // One notch is 120; the horizontal delta travels negated (a tilt to the right is negative).
  static input::RemoteInput wheel(int vertical_notches, int horizontal_notches);

  // A press is always sent (auto-repeat reaches the host as repeated presses); a release of a key
  // that was not sent as pressed is swallowed.
  std::optional<input::RemoteInput> key(uint16_t usage, bool down);
  // Releases for every held key, then every held button (left, right, middle) at the last position.
  std::vector<input::RemoteInput> release_all();

 private:
  Rect dest_{0, 0, 1, 1};
  bool drawn_ = false;
  uint16_t x_ = 0, y_ = 0;
  uint8_t mask_ = 0;  // bit 0 left, bit 1 right, bit 2 middle
  std::set<uint16_t> keys_;
};

}  // namespace tav_engine::viewer_win
