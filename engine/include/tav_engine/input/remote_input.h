#pragma once
// One input event of the operator for the host. Coordinates are normalised to 0..65535 over the
// host's captured monitor.
#include <cstdint>
#include <variant>

namespace tav_engine::input {

struct Move {
  uint16_t x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
struct Button {
  uint8_t button = 0;  // 0 left, 1 right, other middle
  bool down = false;
  uint16_t x = 0, y = 0;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  int16_t dx = 0;  // horizontal, sign inverted against the Windows convention
  int16_t dy = 0;  // vertical, 120 per notch
  bool operator==(const Wheel&) const = default;
};
struct Key {
  uint16_t usage = 0;  // USB HID keyboard usage (page 7)
  bool down = false;
  bool operator==(const Key&) const = default;
};

using RemoteInput = std::variant<Move, Button, Wheel, Key>;

}  // namespace tav_engine::input
