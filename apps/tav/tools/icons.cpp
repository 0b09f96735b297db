// Build tool: writes the program's picture as PNG files for installation.
//   tav-icons OUT_DIR SIZE...   ->  OUT_DIR/tav-<SIZE>.png
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/icon.h"

namespace {

// Draws the picture at size×size and writes it as 8-bit RGBA, not interlaced; false if opening,
// libpng or closing fails.
bool write_png(const std::string& path, int size) {
  const auto rgba = tav::shell::draw_icon(size);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // On a libpng error control jumps back to this setjmp, which then returns nonzero, so ok turns
  // false and the cleanup below still runs.
  bool ok = png && info && !setjmp(png_jmpbuf(png));
  if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < size; ++row)
      png_write_row(png, rgba.data() + static_cast<size_t>(row) * size * 4);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tav-icons OUT_DIR SIZE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    const std::string path = std::string(argv[1]) + "/tav-" + argv[i] + ".png";
    // atoi gives 0 for a non-number, which is refused; the file name keeps the argument as typed.
    if (size <= 0 || !write_png(path, size)) {
      std::fprintf(stderr, "tav-icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
