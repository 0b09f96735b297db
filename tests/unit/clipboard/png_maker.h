/*
 * Builds PNG files in memory for the clipboard decoder tests. make_png drives libpng's writer
 * through a callback that appends each output block to a vector. chunk and header_only assemble a
 * file byte by byte with zlib's crc32 and compress, so a header can claim any width and height
 * with almost no image data behind it.
 */
#pragma once
// PNG files of every colour type and depth, written with libpng, and hand-made headers.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace clip_test {

using Bytes = std::vector<uint8_t>;

// libpng's write callback; the I/O pointer is the Bytes that make_png passes to png_set_write_fn.
inline void append_png(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A w × h picture of the given colour type and depth whose samples follow a simple pattern.
inline Bytes make_png(uint32_t w, uint32_t h, int colour, int depth, bool interlaced = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here; the structures are freed and an empty vector is
  // returned, which callers treat as failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, w, h, depth, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    // Four entries: red, green, blue and a dark grey; the rows written below use only entries 0
    // and 1.
    png_color pal[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    png_set_PLTE(png, info, pal, 4);
  }
  png_write_info(png, info);
  // Row bytes depend on colour type and depth: 13 pixels of 2-bit palette take 4 bytes, while 13
  // pixels of 16-bit RGBA take 104.
  const size_t row = png_get_rowbytes(png, info);
  std::vector<uint8_t> line(row);
  // With Adam7, png_set_interlace_handling returns 7; every pass is given all rows, and libpng
  // keeps the pixels that pass needs.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < row; ++i)
        line[i] = static_cast<uint8_t>(colour == PNG_COLOR_TYPE_PALETTE ? (y & 1) * 0x55 : i * 7 + y);
      png_write_row(png, line.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline void chunk(Bytes& out, const char* type, const Bytes& data) {
  // The length is 4 big-endian bytes and counts only the data, not the type or the CRC.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers the type and the data but not the length, as PNG requires.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

// A valid header claiming a w × h 8-bit RGBA picture, followed by a few bytes of image data.
inline Bytes header_only(uint32_t w, uint32_t h) {
  // The fixed 8-byte PNG signature.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
  // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  // 64 zero bytes are far fewer than the claimed size needs, so a decoder that got as far as the
  // rows would fail with a different error.
  Bytes raw(64, 0);
  // 128 bytes leaves room for the compressed form of 64 zeros.
  Bytes z(128);
  uLongf zn = z.size();
  compress(z.data(), &zn, raw.data(), raw.size());
  z.resize(zn);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace clip_test
