// PNG encoding and decoding with libpng. libpng reports errors by longjmp: every function that
// calls into it keeps only plain data in its own frame, and C++ objects live in the caller's.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "tav_engine/clipboard/picture.h"

namespace tav_engine::clipboard {
namespace {

// Ancillary chunks (text, colour profiles) can hold compressed data: their memory stays small.
constexpr png_alloc_size_t CHUNK_MEMORY_LIMIT = 8u << 20;

struct Io {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  Bytes* out = nullptr;
  char error[256] = {};
};

Io& io_of(png_structp png) {
  return *static_cast<Io*>(png_get_error_ptr(png));
}

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  Io& io = io_of(png);
  std::strncpy(io.error, msg ? msg : "ошибка PNG", sizeof io.error - 1);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep dst, size_t n) {
  Io& io = io_of(png);
  if (io.size - io.pos < n) png_error(png, "PNG обрезан");
  std::memcpy(dst, io.data + io.pos, n);
  io.pos += n;
}

void write_bytes(png_structp png, png_bytep src, size_t n) {
  Io& io = io_of(png);
  io.out->insert(io.out->end(), src, src + n);
}
void flush_nothing(png_structp) {}

struct Header {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour = 0;
  size_t rowbytes = 0;
};

// One decoder; destroyed by its owner whatever happened.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Io io;
  Reader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Reads the header and sets up the transformations; false with io.error set on failure.
bool read_header(Reader& r, bool convert, Header& h) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r.io, read_bytes);
  png_set_chunk_malloc_max(r.png, CHUNK_MEMORY_LIMIT);
  png_read_info(r.png, r.info);
  h.width = png_get_image_width(r.png, r.info);
  h.height = png_get_image_height(r.png, r.info);
  h.bit_depth = png_get_bit_depth(r.png, r.info);
  h.colour = png_get_color_type(r.png, r.info);
  if (convert) {
    // Palette, grey and 16-bit pictures of local programs all become 8-bit RGBA.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  h.rowbytes = png_get_rowbytes(r.png, r.info);
  return true;
}

bool read_rows(Reader& r, png_bytep* rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

Result<Picture> decode(std::span<const uint8_t> bytes, bool convert) {
  Reader r;
  if (!r.png || !r.info) return fail("PNG: нет памяти");
  r.io.data = bytes.data();
  r.io.size = bytes.size();
  Header h;
  if (!read_header(r, convert, h)) return fail(r.io.error);
  if (!convert && (h.colour != PNG_COLOR_TYPE_RGBA || h.bit_depth != 8)) return fail("не тот формат");
  const uint64_t row = uint64_t{h.width} * 4;
  if (h.rowbytes != row) return fail("не тот формат");
  // Refused from the header alone: nothing of the picture's size is allocated before this test.
  if (h.height != 0 && row > DECODE_LIMIT / h.height) return fail("слишком большая");
  Picture p{h.width, h.height, Bytes(row * h.height)};
  std::vector<png_bytep> rows(h.height);
  for (uint32_t y = 0; y < h.height; ++y) rows[y] = p.rgba.data() + y * row;
  if (!read_rows(r, rows.data())) return fail(r.io.error);
  return p;
}

bool write_png(png_structp png, png_infop info, const Picture& p, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), write_bytes, flush_nothing);
  png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<Bytes> encode_png(const Picture& p) {
  if (p.width == 0 || p.height == 0 || p.width > PNG_UINT_31_MAX || p.height > PNG_UINT_31_MAX)
    return fail("PNG: пустая или слишком большая картинка");
  const uint64_t row = uint64_t{p.width} * 4;
  if (p.rgba.size() / row != p.height || p.rgba.size() % row != 0)
    return fail("PNG: размер не сходится с байтами");
  Bytes out;
  Io io;
  io.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return fail("PNG: нет памяти");
  }
  std::vector<png_bytep> rows(p.height);
  for (uint32_t y = 0; y < p.height; ++y) rows[y] = const_cast<png_bytep>(p.rgba.data() + y * row);
  const bool ok = write_png(png, info, p, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail(io.error);
  return out;
}

Result<Picture> decode_png(std::span<const uint8_t> png) {
  return decode(png, false);
}
Result<Picture> decode_rgba(std::span<const uint8_t> png) {
  return decode(png, false);
}
Result<Picture> decode_any_png(std::span<const uint8_t> png) {
  return decode(png, true);
}

}  // namespace tav_engine::clipboard
