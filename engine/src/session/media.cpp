// The operator's input towards the host: pointer-move thinning, platform key mapping and the
// special-key combinations played step by step.
#include "peer.h"
#include "tav_engine/input/combo.h"
#include "tav_engine/input/remote_input.h"

namespace tav_engine {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A move that comes less than this after the last sent move is held in held_move, and a newer move
// replaces it, so at most one move goes out per 8 ms.
constexpr auto kMoveGap = 8ms;
constexpr auto kComboStep = 30ms;
// press_combo refuses a combo while the queue holds more than 31 steps, but it appends a whole
// accepted combo, so the queue can go past 31 by one combo's length.
constexpr size_t kComboQueueMax = 31;

// A macOS host has Command where Windows has Control: swap them so shortcuts keep their meaning.
input::RemoteInput map_for_platform(input::RemoteInput in, std::optional<uint8_t> platform) {
  // Any other platform, including none known yet, gets the input unchanged; the swaps go both
  // ways, so a press and its release map alike.
  if (platform != 2) return in;
  if (auto* k = std::get_if<input::Key>(&in)) {
    switch (k->usage) {
      case 0xE0:
        k->usage = 0xE3;
        break;
      case 0xE3:
        k->usage = 0xE0;
        break;
      case 0xE4:
        k->usage = 0xE7;
        break;
      case 0xE7:
        k->usage = 0xE4;
        break;
    }
  }
  return in;
}

}  // namespace

Result<void> Peer::write_raw_input(const input::RemoteInput& in) {
  // Without an open meta channel the input is dropped, yet drain still runs so the stack's pending
  // output leaves.
  if (meta_open()) {
    write_on(meta_channel, input::encode(in));
    ++inputs_received;
  }
  if (auto d = drain(); !d) return fail(d.error());
  return {};
}

Result<void> Peer::send_input(const input::RemoteInput& in) {
  const auto now = steady_clock::now();
  if (std::holds_alternative<input::Move>(in)) {
    // Example: a move sent at t=0, another at t=5 ms is held; flush_move sends it on a turn at t≥8
    // ms.
    if (last_move && now - *last_move < kMoveGap) {
      held_move = in;
      return {};
    }
    held_move.reset();
    last_move = now;
    return write_raw_input(map_for_platform(in, platform));
  }
  // A held move goes out before any other input, so a click lands where the pointer last was.
  if (held_move) {
    auto m = *held_move;
    held_move.reset();
    if (auto r = write_raw_input(map_for_platform(m, platform)); !r) return r;
  }
  return write_raw_input(map_for_platform(in, platform));
}

Result<void> Peer::flush_move() {
  if (!held_move) return {};
  const auto now = steady_clock::now();
  if (last_move && now - *last_move < kMoveGap) return {};
  auto m = *held_move;
  held_move.reset();
  last_move = now;
  return write_raw_input(map_for_platform(m, platform));
}

void Peer::press_combo(const std::string& id) {
  if (!platform || (*platform != 1 && *platform != 2)) return;
  for (const auto& c : input::combos_for(*platform)) {
    if (c.id != id) continue;
    if (combo_queue.size() > kComboQueueMax) return;
    for (auto& step : c.events()) combo_queue.push_back(step);
    return;
  }
}

// Sends at most one step per call, 30 ms apart, and returns the time to the next step so the
// loop's wait does not overshoot it.
Result<std::optional<std::chrono::microseconds>> Peer::pump_combo() {
  if (combo_queue.empty()) return std::optional<std::chrono::microseconds>{};
  const auto now = steady_clock::now();
  if (now >= combo_next) {
    auto step = combo_queue.front();
    combo_queue.pop_front();
    combo_next = now + kComboStep;
    if (auto r = write_raw_input(step); !r) return fail(r.error());
  }
  const auto left = combo_next - steady_clock::now();
  return std::optional<std::chrono::microseconds>(
      std::max(std::chrono::microseconds(0), std::chrono::duration_cast<std::chrono::microseconds>(left)));
}

}  // namespace tav_engine
