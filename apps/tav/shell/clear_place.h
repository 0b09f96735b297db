#pragma once
// Where a small window of the screen's bottom right corner goes so that it covers nothing a person
// presses in another window (the main window): geometry only, in logical pixels.
#include <optional>

namespace tav::shell {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool overlaps(const Box& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
  bool operator==(const Box&) const = default;
};

// `slot`: where the corner's column puts the window (above the windows below it in the column);
// `work`: the work area of its monitor; `other`: the other window with its frame, when it is shown;
// `controls`: how high the other window's top part is, where its title bar buttons and its header's
// buttons are. In this order, the first that works:
// - the slot, when it lies clear of the other window;
// - right above the other window, at the slot's right edge, or left of it, level with the slot:
//   of the two that lie inside the work area, the one nearer the slot;
// - the slot, when it lies clear of the other window's top part;
// - right below that top part, when the window fits there inside the work area;
// - the slot.
Box clear_place(Box slot, Box work, std::optional<Box> other, int controls, int gap);

}  // namespace tav::shell
