#pragma once
// One input event of the operator for the host. Coordinates are normalised to 0..65535 over the
// host's captured monitor.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "tav_engine/common/bytes.h"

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

// Wire form on the "meta" channel: a type byte (0x14 move, 0x15 button, 0x16 wheel, 0x17 key)
// followed by the fields, big-endian; each kind has exactly one length (5, 7, 5, 4 bytes).
Bytes encode(const RemoteInput& in);
// Nothing for an empty message, an unknown type byte or a wrong length; any non-zero down byte
// reads as pressed.
std::optional<RemoteInput> decode(std::span<const uint8_t> msg);

}  // namespace tav_engine::input
