#pragma once
// Keys travel as USB HID keyboard usages; the platforms speak scan codes (set 1, with the extended
// prefix as a flag) and, on Linux, evdev key codes. These are the mappings between them.
#include <cstdint>
#include <optional>
#include <string>

#include "tav_engine/input/remote_input.h"

namespace tav_engine::input {

struct WinScan {
  uint16_t scan = 0;
  bool extended = false;
  bool operator==(const WinScan&) const = default;
};

// Nothing for usages without a key of their own (Pause, Power, 0x68..0xDF, above 0xE7...).
std::optional<WinScan> hid_to_win_scan(uint16_t usage);
// The lowest usage that maps to exactly this code: where two usages share one, the lower wins.
std::optional<uint16_t> win_scan_to_hid(uint16_t scan, bool extended);

// Linux evdev key codes (KEY_*) of the scan codes above, both ways; an X key code is evdev + 8.
std::optional<uint16_t> win_scan_to_evdev(WinScan code);
std::optional<WinScan> evdev_to_win_scan(uint16_t evdev);

// True for usages that type a character (letters, digits, punctuation, space, keypad digits and
// operators): what a user types into a password field.
bool types_character(uint16_t usage);

// The line a host without injection prints for a key event. Keys that type a character are not
// named, so that a password typed by the operator cannot be read back from the output.
std::string synthetic_key_line(const Key& key);

}  // namespace tav_engine::input
