#pragma once
// Pixel conversion of the media path: captured BGRA pictures to the NV12 the encoder takes
// (box-filter scaling, BT.709 limited range, 4:2:0 chroma) and decoded NV12 back to BGRA.
// Integer arithmetic only; the vector paths give the same bytes as the scalar ones.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tav_engine::win {

// Converts the destination rows [row_start rounded down to even, min(dh, row_end)) of a
// `sw` x `sh` BGRA picture (rows `pitch` bytes apart) scaled to `dw` x `dh`, writing their luma
// rows and the chroma rows of the complete row pairs among them into the tight NV12 buffer
// `dst`. Every other byte of `dst` keeps its value. Returns false, touching nothing, when a size
// is zero or a buffer is too small for the rows the call would use.
bool bgra_to_nv12_rows(std::span<const uint8_t> src, size_t pitch, size_t sw, size_t sh, size_t dw, size_t dh,
                       std::span<uint8_t> dst, size_t row_start, size_t row_end);

// Converts a whole tight NV12 picture to BGRA rows of 4 x `width` bytes, alpha 255. With an odd
// width the last pixel of each row is left as it was. Returns false, touching nothing, when a
// buffer is too small.
bool nv12_to_bgra(std::span<const uint8_t> nv12, size_t width, size_t height, std::span<uint8_t> out);

// Converts a whole tight I420 picture (`width` x `height` luma bytes, then the Cb and the Cr
// plane, each of (width + 1) / 2 x (height + 1) / 2 bytes) to BGRA rows of 4 x `width` bytes,
// alpha 255, with the formula of `nv12_to_bgra`. Returns false, touching nothing, when a buffer
// is too small.
bool i420_to_bgra(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out);
// The same for the pixels of the rows [row_start, min(height, row_end)) and the columns [left
// rounded down to even, min(width, right)) alone; every other byte of `out` keeps its value.
bool i420_to_bgra_area(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out,
                       size_t left, size_t right, size_t row_start, size_t row_end);

// The plain one-pixel-at-a-time forms, the reference the vector paths are checked against.
bool bgra_to_nv12_rows_scalar(std::span<const uint8_t> src, size_t pitch, size_t sw, size_t sh, size_t dw,
                              size_t dh, std::span<uint8_t> dst, size_t row_start, size_t row_end);
bool nv12_to_bgra_scalar(std::span<const uint8_t> nv12, size_t width, size_t height, std::span<uint8_t> out);
bool i420_to_bgra_scalar(std::span<const uint8_t> i420, size_t width, size_t height, std::span<uint8_t> out);

// Whether this processor runs the vector paths (AVX2); without it the scalar forms run.
bool vector_pixels_available();

}  // namespace tav_engine::win
