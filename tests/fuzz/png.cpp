// Clipboard pictures: a PNG from the peer (must already be 8-bit RGBA) and a PNG that a local
// program offers (any colour type and depth). The first byte picks the reader. Whatever decodes
// holds exactly width × height × 4 bytes within the decode limit, and a peer's picture written
// again reads back the same.
#include <cstdlib>

#include "input.h"
#include "tav_engine/clipboard/picture.h"

namespace clip = tav_engine::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_fuzz::Input in(data, size);
  const bool local = in.byte() & 1;
  const auto png = in.rest();
  auto pic = local ? clip::decode_any_png(png) : clip::decode_png(png);
  if (!pic) return 0;
  const uint64_t bytes = uint64_t{pic->width} * pic->height * 4;
  if (pic->rgba.size() != bytes || bytes > clip::DECODE_LIMIT) std::abort();
  if (local || bytes > 65'536) return 0;  // the round trip of small pictures is enough
  auto again = clip::encode_png(*pic);
  if (!again) std::abort();
  auto back = clip::decode_png(*again);
  if (!back || back->width != pic->width || back->height != pic->height || back->rgba != pic->rgba)
    std::abort();
  return 0;
}
