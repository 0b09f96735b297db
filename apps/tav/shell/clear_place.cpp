/*
 * Tries each placement in turn against the work area; every branch that fails falls back to the
 * slot unchanged.
 */
#include "shell/clear_place.h"

namespace tav::shell {

Box clear_place(Box slot, Box work, std::optional<Box> other, int controls, int gap) {
  if (!other || !slot.overlaps(*other)) return slot;
  Box above = slot;
  above.y = other->y - gap - slot.height;
  Box left = slot;
  left.x = other->x - gap - slot.width;
  const bool above_fits = above.y >= work.y, left_fits = left.x >= work.x;
  // Nearer means the smaller shift: 30 up against 50 left picks above, and equal shifts also pick
  // above.
  if (above_fits && left_fits) return slot.y - above.y <= slot.x - left.x ? above : left;
  if (above_fits) return above;
  if (left_fits) return left;
  const Box top{other->x, other->y, other->width, controls};
  if (!slot.overlaps(top)) return slot;
  Box below = slot;
  below.y = top.bottom() + gap;
  if (below.bottom() <= work.bottom()) return below;
  return slot;
}

}  // namespace tav::shell
