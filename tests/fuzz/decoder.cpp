// H.264 access units from the peer into the operator's decoder and on to a viewer: the parameter sets
// say how large a picture is, and the decoder must refuse sizes it cannot hold before taking memory
// for them. Every picture handed on has the size the buffer was taken for.
//
// Opening a decoder clears large buffers (as long as some 300 inputs take), so while fuzzing
// (TAV_FUZZING) one decoder takes the inputs of 10,000 runs in turn, as a session's decoder takes one
// access unit after another. The replay opens a fresh decoder for every input.
#include <cstdlib>
#include <memory>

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

struct Open {
  std::shared_ptr<tav_engine::win::DecodedList> decoded = std::make_shared<tav_engine::win::DecodedList>();
  Sink sink;
  tav_engine::win::Decoder decoder{decoded, &sink};
  uint64_t rtp = 0;
  int served = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TAV_FUZZING
  constexpr int kServes = 10000;
#else
  constexpr int kServes = 1;
#endif
  static std::unique_ptr<Open> open;
  if (!open) open = std::make_unique<Open>();
  tav_fuzz::Input in(data, size);
  for (; !in.empty(); open->rtp += 3000) (void)open->decoder.decode(in.chunk(), open->rtp, 0);
  if (++open->served >= kServes) open.reset();
  return 0;
}
