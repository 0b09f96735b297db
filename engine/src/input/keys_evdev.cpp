// Scan codes (set 1) and Linux evdev key codes. The kernel numbers the keys of the basic set-1
// block exactly as their scan codes; the extended keys have codes of their own.
#include <linux/input-event-codes.h>

#include <array>
#include <utility>

#include "tav_engine/input/keys.h"

namespace tav_engine::input {
namespace {

constexpr uint16_t kLastBasic = KEY_F12;  // 0x58

constexpr std::array<std::pair<uint16_t, uint16_t>, 18> kExtended = {{
    {0x1C, KEY_KPENTER},
    {0x1D, KEY_RIGHTCTRL},
    {0x35, KEY_KPSLASH},
    {0x37, KEY_SYSRQ},
    {0x38, KEY_RIGHTALT},
    {0x47, KEY_HOME},
    {0x48, KEY_UP},
    {0x49, KEY_PAGEUP},
    {0x4B, KEY_LEFT},
    {0x4D, KEY_RIGHT},
    {0x4F, KEY_END},
    {0x50, KEY_DOWN},
    {0x51, KEY_PAGEDOWN},
    {0x52, KEY_INSERT},
    {0x53, KEY_DELETE},
    {0x5B, KEY_LEFTMETA},
    {0x5C, KEY_RIGHTMETA},
    {0x5D, KEY_COMPOSE},
}};

}  // namespace

std::optional<uint16_t> win_scan_to_evdev(WinScan code) {
  if (!code.extended) {
    if (code.scan >= 1 && code.scan <= kLastBasic) return code.scan;
    return std::nullopt;
  }
  for (auto [scan, evdev] : kExtended)
    if (scan == code.scan) return evdev;
  return std::nullopt;
}

std::optional<WinScan> evdev_to_win_scan(uint16_t evdev) {
  if (evdev >= 1 && evdev <= kLastBasic) return WinScan{evdev, false};
  for (auto [scan, code] : kExtended)
    if (code == evdev) return WinScan{scan, true};
  return std::nullopt;
}

}  // namespace tav_engine::input
