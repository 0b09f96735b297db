#pragma once
// H.264 Annex-B byte streams, as the encoder writes them and the packetiser reads them.
#include <cstdint>
#include <span>
#include <vector>

namespace tav_base {

// The NAL units of an Annex-B stream without their start codes, borrowed from the input.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> stream);

}  // namespace tav_base
