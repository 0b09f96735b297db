#include "tav_engine/input/inject.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"

namespace tav_engine::win {
namespace {

constexpr int kNotch = 120;
// What one wheel message may turn into: a real wheel reports a few notches at a time, and a peer's
// extreme value must not become a flood of synthetic clicks.
constexpr int kMaxNotches = 10;

PointerButton pointer_button(uint8_t b) {
  if (b == 0) return PointerButton::Left;
  if (b == 1) return PointerButton::Right;
  return PointerButton::Middle;
}

// The root-window position of a normalised coordinate 0..65535 over [start, start + size).
int64_t map_axis(uint16_t v, int64_t start, int64_t size) {
  double span = static_cast<double>(std::max<int64_t>(size - 1, 0));
  return start + std::lround(v / 65535.0 * span);
}

}  // namespace

void Injector::add(const input::RemoteInput& in) {
  auto move_to = [&](uint16_t x, uint16_t y) {
    DesktopRect area;
    if (auto cap = CAPTURED.get())
      area = {cap->left, cap->top, cap->width, cap->height};
    else
      area = out_->desktop();
    out_->move(map_axis(x, area.left, area.width), map_axis(y, area.top, area.height));
    ++given_;
  };
  auto click = [&](PointerButton b, bool down) {
    out_->button(b, down);
    ++given_;
  };
  // Whole notches of the accumulated motion, at most kMaxNotches (the excess is dropped); the
  // rest of a notch waits for the next event.
  auto notches = [&](int& acc, int delta, PointerButton plus, PointerButton minus) {
    acc += delta;
    int n = acc / kNotch;
    acc -= n * kNotch;
    n = std::clamp(n, -kMaxNotches, kMaxNotches);
    for (int i = 0; i < std::abs(n); ++i) {
      click(n > 0 ? plus : minus, true);
      click(n > 0 ? plus : minus, false);
    }
  };

  if (auto* m = std::get_if<input::Move>(&in)) {
    LAST_MOVE.store(common::now_us());
    MOVES.fetch_add(1);
    if (out_->cursor_hidden().value_or(false)) MOVES_CURSOR_HIDDEN.fetch_add(1);
    move_to(m->x, m->y);
  } else if (auto* b = std::get_if<input::Button>(&in)) {
    move_to(b->x, b->y);
    click(pointer_button(b->button), b->down);
  } else if (auto* w = std::get_if<input::Wheel>(&in)) {
    notches(wheel_y_, w->dy, PointerButton::WheelUp, PointerButton::WheelDown);
    // The horizontal delta travels negated: positive on the wire means a tilt to the left.
    notches(wheel_x_, -w->dx, PointerButton::WheelRight, PointerButton::WheelLeft);
  } else if (auto* k = std::get_if<input::Key>(&in)) {
    auto code = input::hid_to_win_scan(k->usage);
    if (!code) return;
    out_->key(*code, k->down);
    ++given_;
  }
}

void Injector::commit() {
  const uint64_t given = std::exchange(given_, 0);
  if (given == 0) return;
  uint64_t refused = std::min(out_->commit(), given);
  if (refused > 0)
    common::diagf("управление: SendInput выполнил {} из {} (окно с правами администратора?)", given - refused,
                  given);
}

}  // namespace tav_engine::win
