#pragma once
// What the update module reads as plain text: unsigned decimal numbers (version parts, process IDs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tav_engine::update {

// ASCII digits with at most one leading "+", no more than 2^64 - 1.
inline std::optional<uint64_t> read_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tav_engine::update
