// H.264 access units from the peer into the operator's decoder and on to a viewer: the parameter sets
// say how large a picture is, and the decoder must refuse sizes it cannot hold before taking memory
// for them. Every picture handed on has the size the buffer was taken for.
#include <cstdlib>

#include "input.h"
#include "tav_engine/win/decoder.h"

namespace {

struct Sink final : tav_engine::viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override {
    if (len > tav_engine::win::Decoder::MAX_SIDE * tav_engine::win::Decoder::MAX_SIDE * 3 / 2) std::abort();
    return std::vector<uint8_t>(len);
  }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> nv12, uint64_t) override {
    if (nv12.size() != w * h * 3 / 2) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = std::make_shared<tav_engine::win::DecodedList>();
  Sink sink;
  tav_engine::win::Decoder decoder(decoded, &sink);
  tav_fuzz::Input in(data, size);
  for (uint64_t rtp = 0; !in.empty(); rtp += 3000) (void)decoder.decode(in.chunk(), rtp, 0);
  return 0;
}
