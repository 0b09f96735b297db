/*
 * Turns window pointer, wheel and key events into remote input. drawn records where the picture
 * sits, and pointer positions are scaled to 0..65535 across it. Pressed buttons and keys are
 * tracked so that a release passes only after its press, and release_all can let go of whatever is
 * still held.
 */
#include "tav_engine/viewer_win/input_map.h"

#include <algorithm>
#include <utility>

namespace tav_engine::viewer_win {

using input::RemoteInput;

void InputMap::drawn(const Rect& dest) {
  dest_ = dest;
  drawn_ = true;
}

std::optional<RemoteInput> InputMap::move(int64_t px, int64_t py) {
  // Before the first drawn call there is no picture rectangle to map against, so pointer events
  // are dropped.
  if (!drawn_) return std::nullopt;
  x_ = normalise(px, dest_.x, dest_.w);
  y_ = normalise(py, dest_.y, dest_.h);
  return input::Move{x_, y_};
}

std::optional<RemoteInput> InputMap::button(MouseButton b, bool down, int64_t px, int64_t py) {
  if (!drawn_) return std::nullopt;
  uint8_t bit = static_cast<uint8_t>(1u << static_cast<uint8_t>(b));
  if (down) {
    mask_ |= bit;
  } else {
    // Releasing a button not recorded as down, such as one pressed before the window saw it, sends
    // nothing.
    if (!(mask_ & bit)) return std::nullopt;
    mask_ &= static_cast<uint8_t>(~bit);
  }
  x_ = normalise(px, dest_.x, dest_.w);
  y_ = normalise(py, dest_.y, dest_.h);
  return input::Button{static_cast<uint8_t>(b), down, x_, y_};
}

RemoteInput InputMap::wheel(int vertical_notches, int horizontal_notches) {
  auto units = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); };
  // A notch is 120 units, and horizontal notches are sent with their sign flipped; 2 vertical
  // notches give 240, clamped to the int16 range.
  return input::Wheel{units(-int64_t{horizontal_notches} * 120), units(int64_t{vertical_notches} * 120)};
}

std::optional<RemoteInput> InputMap::key(uint16_t usage, bool down) {
  if (down) {
    keys_.insert(usage);
  } else if (keys_.erase(usage) == 0) {
    return std::nullopt;
  }
  return input::Key{usage, down};
}

std::vector<RemoteInput> InputMap::release_all() {
  std::vector<RemoteInput> out;
  for (uint16_t k : std::exchange(keys_, {})) out.push_back(input::Key{k, false});
  // Buttons are bits 0..2 of mask_; each still down is released at the last mapped position.
  for (uint8_t b = 0; b < 3; ++b)
    if (mask_ & (1u << b)) out.push_back(input::Button{b, false, x_, y_});
  mask_ = 0;
  return out;
}

}  // namespace tav_engine::viewer_win
