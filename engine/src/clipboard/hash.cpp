// The picture hash, so that equal pictures are recognised cheaply.
#include "tav_engine/clipboard/picture.h"
#include "tav_engine/common/siphash.h"

namespace tav_engine::clipboard {

uint64_t image_hash(const Picture& p) {
  common::SipHash13 h;
  h.write_u64_le(p.width);
  h.write_u64_le(p.height);
  h.write_u64_le(p.rgba.size());
  h.write(p.rgba);
  return h.finish();
}

}  // namespace tav_engine::clipboard
