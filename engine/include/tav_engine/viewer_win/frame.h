#pragma once
// A picture on its way from the operator's decoder to the viewer window.
#include <cstdint>
#include <vector>

namespace tav_engine::viewer_win {

// One picture of even sides as the decoder makes it: tight planar 4:2:0 (w x h luma bytes, then
// the Cb and the Cr plane of w / 2 x h / 2 bytes each); the window converts it straight into its
// upload memory. `id` is its RTP time stamp.
struct Frame {
  std::vector<uint8_t> pixels;
  uint64_t w = 0;
  uint64_t h = 0;
  uint64_t id = 0;
};

// What the decoder needs of the viewer. Called on the decoder thread only.
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // Whether the viewer accepts pictures now; while it does not, no buffer is taken.
  virtual bool enabled() = 0;
  // A buffer of exactly `len` bytes, recycled where possible.
  virtual std::vector<uint8_t> take_buffer(uint64_t len) = 0;
  // Makes the filled picture buffer the newest picture.
  virtual void present(uint64_t w, uint64_t h, std::vector<uint8_t> pixels, uint64_t id) = 0;
};

}  // namespace tav_engine::viewer_win
