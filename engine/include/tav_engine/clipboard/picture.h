#pragma once
// Pictures crossing a session: 8-bit RGBA in memory, PNG on the wire.
#include <cstdint>

#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::clipboard {

// Width × height pixels of 4 bytes (red, green, blue, alpha), rows top to bottom, no padding.
struct Picture {
  uint32_t width = 0, height = 0;
  Bytes rgba;
};

// The most pixel bytes a decoded picture may take; checked from the header before any allocation.
inline constexpr uint64_t DECODE_LIMIT = 268'435'456;

// 8-bit RGBA, not interlaced, default compression and filtering.
Result<Bytes> encode_png(const Picture& p);
// A PNG from the peer: it must already be 8-bit RGBA (interlaced or not), else "не тот формат".
Result<Picture> decode_png(std::span<const uint8_t> png);
// The same decoding, for callers that only want the pixels and their size.
Result<Picture> decode_rgba(std::span<const uint8_t> png);
// A PNG from a local program: any colour type and depth, converted to 8-bit RGBA.
Result<Picture> decode_any_png(std::span<const uint8_t> png);

// SipHash-1-3 (keys 0) of the width, the height and the byte count (each a little-endian u64)
// followed by the pixel bytes.
uint64_t image_hash(const Picture& p);

}  // namespace tav_engine::clipboard
