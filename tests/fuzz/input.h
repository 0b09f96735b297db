#pragma once
// Reading a fuzzer's input as a sequence of decisions and messages, so that one input can describe
// a whole exchange: a byte picks a branch, a chunk (two-byte big-endian length, then that many bytes,
// cut short at the end of the input) is one message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tav_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::span<const uint8_t> chunk() {
    size_t n = static_cast<size_t>(byte()) << 8;
    n |= byte();
    n = n < rest_.size() ? n : rest_.size();
    auto c = rest_.first(n);
    rest_ = rest_.subspan(n);
    return c;
  }
  std::span<const uint8_t> rest() {
    auto r = rest_;
    rest_ = {};
    return r;
  }

 private:
  std::span<const uint8_t> rest_;
};

inline std::string_view text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tav_fuzz
