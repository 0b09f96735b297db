/*
 * Views that reinterpret bytes as text and back without copying, plus big-endian writes and reads
 * of n-byte unsigned integers for wire formats.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav_engine {

using Bytes = std::vector<uint8_t>;

inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Big-endian integer access for the binary wire formats.
inline void put_be(Bytes& out, uint64_t v, int n) {
  // Most significant byte first, keeping only the low n bytes: v = 0x0102, n = 2 appends 0x01,
  // 0x02.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace tav_engine
