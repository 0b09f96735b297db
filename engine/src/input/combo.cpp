#include "tav_engine/input/combo.h"

#include <ranges>

namespace tav_engine::input {
namespace {

constexpr uint16_t kWin[] = {0xE3};
constexpr uint16_t kAltTab[] = {0xE2, 0x2B};
constexpr uint16_t kAltF4[] = {0xE2, 0x3D};
constexpr uint16_t kPrintScreen[] = {0x46};
constexpr uint16_t kTaskManager[] = {0xE0, 0xE1, 0x29};
constexpr uint16_t kDesktop[] = {0xE3, 0x07};
constexpr uint16_t kExplorer[] = {0xE3, 0x08};
constexpr uint16_t kRun[] = {0xE3, 0x15};

constexpr uint16_t kCmdTab[] = {0xE3, 0x2B};
constexpr uint16_t kCmdQ[] = {0xE3, 0x14};
constexpr uint16_t kSpotlight[] = {0xE3, 0x2C};
constexpr uint16_t kForceQuit[] = {0xE3, 0xE2, 0x29};
constexpr uint16_t kShot[] = {0xE3, 0xE1, 0x20};
constexpr uint16_t kShotArea[] = {0xE3, 0xE1, 0x21};
constexpr uint16_t kMissionControl[] = {0xE0, 0x52};

}  // namespace

const std::array<Combo, 8> WINDOWS_COMBOS = {{
    {"win", "Пуск", "Клавиша Win", kWin},
    {"alt-tab", "Alt+Tab", "Перейти к прошлому окну", kAltTab},
    {"alt-f4", "Alt+F4", "Закрыть окно", kAltF4},
    {"print-screen", "Print Screen", "Снимок экрана", kPrintScreen},
    {"task-manager", "Диспетчер задач", "Ctrl+Shift+Esc", kTaskManager},
    {"desktop", "Рабочий стол", "Win+D: свернуть все окна или вернуть их", kDesktop},
    {"explorer", "Проводник", "Win+E", kExplorer},
    {"run", "Выполнить", "Win+R", kRun},
}};

const std::array<Combo, 7> MAC_COMBOS = {{
    {"cmd-tab", "Cmd+Tab", "Перейти к прошлой программе", kCmdTab},
    {"cmd-q", "Cmd+Q", "Закрыть программу", kCmdQ},
    {"spotlight", "Поиск", "Cmd+Пробел: Spotlight", kSpotlight},
    {"force-quit", "Завершить принудительно", "Cmd+Option+Esc", kForceQuit},
    {"shot", "Снимок экрана", "Cmd+Shift+3: снимок сохранится на рабочий стол", kShot},
    {"shot-area", "Снимок области", "Cmd+Shift+4", kShotArea},
    {"mission-control", "Все окна", "Ctrl+стрелка вверх: Mission Control", kMissionControl},
}};

std::vector<RemoteInput> Combo::events() const {
  std::vector<RemoteInput> out;
  out.reserve(2 * keys.size());
  for (uint16_t k : keys) out.push_back(Key{k, true});
  for (uint16_t k : keys | std::views::reverse) out.push_back(Key{k, false});
  return out;
}

std::span<const Combo> combos_for(uint8_t platform) {
  if (platform == 1) return WINDOWS_COMBOS;
  if (platform == 2) return MAC_COMBOS;
  return {};
}

}  // namespace tav_engine::input
