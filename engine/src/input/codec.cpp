#include "tav_engine/input/remote_input.h"

namespace tav_engine::input {
namespace {

constexpr uint8_t kMove = 0x14, kButton = 0x15, kWheel = 0x16, kKey = 0x17;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Bytes encode(const RemoteInput& in) {
  Bytes out;
  out.reserve(7);
  std::visit(Overload{
                 [&](const Move& m) {
                   out.push_back(kMove);
                   put_be(out, m.x, 2);
                   put_be(out, m.y, 2);
                 },
                 [&](const Button& b) {
                   out.push_back(kButton);
                   out.push_back(b.button);
                   out.push_back(b.down ? 1 : 0);
                   put_be(out, b.x, 2);
                   put_be(out, b.y, 2);
                 },
                 [&](const Wheel& w) {
                   out.push_back(kWheel);
                   put_be(out, static_cast<uint16_t>(w.dx), 2);
                   put_be(out, static_cast<uint16_t>(w.dy), 2);
                 },
                 [&](const Key& k) {
                   out.push_back(kKey);
                   put_be(out, k.usage, 2);
                   out.push_back(k.down ? 1 : 0);
                 },
             },
             in);
  return out;
}

std::optional<RemoteInput> decode(std::span<const uint8_t> msg) {
  if (msg.empty()) return std::nullopt;
  const uint8_t* p = msg.data() + 1;
  auto u16 = [&](int at) { return static_cast<uint16_t>(get_be(p + at, 2)); };
  switch (msg[0]) {
    case kMove:
      if (msg.size() != 5) return std::nullopt;
      return Move{u16(0), u16(2)};
    case kButton:
      if (msg.size() != 7) return std::nullopt;
      return Button{p[0], p[1] != 0, u16(2), u16(4)};
    case kWheel:
      if (msg.size() != 5) return std::nullopt;
      return Wheel{static_cast<int16_t>(u16(0)), static_cast<int16_t>(u16(2))};
    case kKey:
      if (msg.size() != 4) return std::nullopt;
      return Key{u16(0), p[2] != 0};
    default:
      return std::nullopt;
  }
}

}  // namespace tav_engine::input
