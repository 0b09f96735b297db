#pragma once
#include <cstdint>
#include <span>

namespace tav_engine::identity::detail {

// True when the 32 bytes decode to a point of edwards25519 by the decoding rules of RFC 8032
// (canonical y below 2^255-19, x^2 = (y^2-1)/(d*y^2+1) has a root, no negative zero x).
// OpenSSL does not check this when a raw public key is imported.
bool is_curve_point(std::span<const uint8_t, 32> compressed);

}  // namespace tav_engine::identity::detail
