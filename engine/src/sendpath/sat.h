#pragma once
// Saturating arithmetic for the rate and time values of the send path.
#include <cmath>
#include <cstdint>
#include <limits>

namespace tav_engine::sendpath_detail {

inline constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

inline uint64_t sat_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// a * num / den in exact integer arithmetic, saturated: the controller's factors (0.85, 1.08, 0.7...)
// are applied this way so that a result that is mathematically whole is not floored one below it.
inline uint64_t mul_div(uint64_t a, uint64_t num, uint64_t den) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * num / den;
  return r > U64_MAX ? U64_MAX : static_cast<uint64_t>(r);
}

inline unsigned __int128 wide(uint64_t a) {
  return a;
}

// A float converted to an unsigned integer: negative and NaN give 0, too large gives the maximum.
inline uint64_t sat_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return U64_MAX;
  return static_cast<uint64_t>(x);
}

}  // namespace tav_engine::sendpath_detail
