#pragma once
// The coded picture size an H.264 sequence parameter set announces, read before a decoder is
// handed the stream and allocates for it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tav_engine::win {

// Width and height in pixels (whole macroblocks, before cropping) of one SPS NAL unit (header
// byte included, emulation prevention bytes still in); nothing when it cannot be read that far.
std::optional<std::pair<uint64_t, uint64_t>> sps_coded_size(std::span<const uint8_t> nal);

}  // namespace tav_engine::win
