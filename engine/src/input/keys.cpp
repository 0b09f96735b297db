#include "tav_engine/input/keys.h"

#include <fmt/format.h>
#include <array>

namespace tav_engine::input {
namespace {

// Scan codes by usage from 0x04 (a) to 0x67 (keypad equals); 0 where the usage has none.
// Extended codes carry 0x100.
constexpr uint16_t E = 0x100;
constexpr std::array<uint16_t, 0x68 - 0x04> kMain = {
    // 04-1D letters a..z
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10,
    0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
    // 1E-27 digits 1..9, 0
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    // 28 Enter, Escape, Backspace, Tab, Space, minus, equals, [, ], backslash, non-US hash,
    // semicolon, apostrophe, grave, comma, period, slash, 39 Caps Lock
    0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35,
    0x3A,
    // 3A-45 F1..F12
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58,
    // 46 Print Screen, Scroll Lock, Pause (none), Insert, Home, Page Up, Delete, End, Page Down,
    // Right, Left, Down, 52 Up
    0x37 | E, 0x46, 0, 0x52 | E, 0x47 | E, 0x49 | E, 0x53 | E, 0x4F | E, 0x51 | E, 0x4D | E, 0x4B | E,
    0x50 | E, 0x48 | E,
    // 53 Num Lock, keypad / * - + Enter, 59-61 keypad 1..9, 62 keypad 0, 63 keypad period
    0x45, 0x35 | E, 0x37, 0x4A, 0x4E, 0x1C | E, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52,
    0x53,
    // 64 non-US backslash, Application, Power (none), 67 keypad equals
    0x56, 0x5D | E, 0, 0x0D};

// E0..E7: left Control, Shift, Alt, GUI, then the right ones.
constexpr std::array<uint16_t, 8> kModifiers = {0x1D,     0x2A, 0x38,     0x5B | E,
                                                0x1D | E, 0x36, 0x38 | E, 0x5C | E};

uint16_t packed(uint16_t usage) {
  if (usage >= 0x04 && usage < 0x68) return kMain[usage - 0x04];
  if (usage >= 0xE0 && usage <= 0xE7) return kModifiers[usage - 0xE0];
  return 0;
}

}  // namespace

std::optional<WinScan> hid_to_win_scan(uint16_t usage) {
  uint16_t p = packed(usage);
  if (p == 0) return std::nullopt;
  return WinScan{static_cast<uint16_t>(p & 0xFF), (p & E) != 0};
}

std::optional<uint16_t> win_scan_to_hid(uint16_t scan, bool extended) {
  for (uint16_t u = 0; u <= 0xE7; ++u) {
    auto code = hid_to_win_scan(u);
    if (code && code->scan == scan && code->extended == extended) return u;
  }
  return std::nullopt;
}

bool types_character(uint16_t usage) {
  return (usage >= 0x04 && usage <= 0x27)     // letters, digits
         || (usage >= 0x2C && usage <= 0x38)  // space and punctuation
         || (usage >= 0x54 && usage <= 0x57)  // keypad / * - +
         || (usage >= 0x59 && usage <= 0x64)  // keypad digits and period, non-US backslash
         || usage == 0x67;                    // keypad equals
}

std::string synthetic_key_line(const Key& key) {
  std::string name = types_character(key.usage) ? "(символ)" : fmt::format("{:#04x}", key.usage);
  return fmt::format("искусственный экран: клавиша {} {}", name, key.down ? "нажата" : "отпущена");
}

}  // namespace tav_engine::input
