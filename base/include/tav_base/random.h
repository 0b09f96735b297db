#pragma once
// Cryptographically secure random numbers from the operating system (getrandom).
#include <cstdint>
#include <span>

namespace tav_base {

void random_fill(std::span<uint8_t> out);
// Uniform in [lo, hi) without modulo bias; lo < hi.
uint64_t random_range(uint64_t lo, uint64_t hi);

}  // namespace tav_base
