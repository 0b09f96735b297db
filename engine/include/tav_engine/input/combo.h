#pragma once
// Special-key combinations the operator sends with one click, one table per host platform.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tav_engine/input/remote_input.h"

namespace tav_engine::input {

struct Combo {
  std::string_view id;
  std::string_view label;  // text of the button
  std::string_view hint;   // tooltip of the button
  std::span<const uint16_t> keys;

  // Every key pressed in table order, then released in reverse order.
  std::vector<RemoteInput> events() const;
};

extern const std::array<Combo, 8> WINDOWS_COMBOS;  // host platform 1
extern const std::array<Combo, 7> MAC_COMBOS;      // host platform 2

// The table of a host platform byte; empty for an unknown platform.
std::span<const Combo> combos_for(uint8_t platform);

}  // namespace tav_engine::input
