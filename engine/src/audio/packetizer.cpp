/*
 * Collects interleaved stereo samples in `pending_`, cuts them into blocks of `PACKET_SAMPLES`,
 * encodes each block through a `BlockEncoder` (here Opus at `OPUS_RATE`, two channels) into the
 * reusable `out_` buffer of `MAX_PACKET` bytes, and hands every packet to the sink with its time
 * in frames. Samples short of a whole block wait for the next `push`. The time moves on by one
 * block per block consumed, whether or not it encoded.
 */
#include "tav_engine/audio/packetizer.h"

#include <opus/opus.h>

#include <algorithm>

#include <fmt/format.h>

#include "tav_engine/audio/dsp.h"
#include "tav_engine/common/counters.h"

namespace tav_engine::audio {
namespace {

constexpr size_t MAX_PACKET = 4000;

class OpusBlockEncoder final : public BlockEncoder {
 public:
  explicit OpusBlockEncoder(OpusEncoder* enc) : enc_(enc) {}
  ~OpusBlockEncoder() override { opus_encoder_destroy(enc_); }
  OpusBlockEncoder(const OpusBlockEncoder&) = delete;
  OpusBlockEncoder& operator=(const OpusBlockEncoder&) = delete;

  Result<size_t> encode(std::span<const float> block, std::span<uint8_t> out) override {
    // The block is interleaved stereo, so the frame count handed to Opus is half the sample count;
    // Opus returns the packet's byte count or a negative error code.
    const int n = opus_encode_float(enc_, block.data(), static_cast<int>(block.size() / 2), out.data(),
                                    static_cast<opus_int32>(out.size()));
    if (n < 0) return fail(fmt::format("Opus: {}", opus_strerror(n)));
    return static_cast<size_t>(n);
  }

 private:
  OpusEncoder* enc_;
};

}  // namespace

Result<std::unique_ptr<BlockEncoder>> make_opus_encoder() {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(OPUS_RATE, 2, OPUS_APPLICATION_AUDIO, &err);
  // A failed create may still have returned an encoder object, which is released before reporting.
  if (err != OPUS_OK || !enc) {
    if (enc) opus_encoder_destroy(enc);
    return fail(fmt::format("Opus: {}", opus_strerror(err)));
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96'000));  // a refusal keeps the default rate
  return std::make_unique<OpusBlockEncoder>(enc);
}

Packetizer::Packetizer(std::unique_ptr<BlockEncoder> encoder, SoundSink sink)
    : out_(MAX_PACKET), encoder_(std::move(encoder)), sink_(std::move(sink)) {}

void Packetizer::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t done = 0;
  // Blocks are walked by the offset `done` so the consumed samples are erased once, after the
  // loop, rather than once per block.
  while (pending_.size() - done >= PACKET_SAMPLES) {
    std::span<const float> block(pending_.data() + done, PACKET_SAMPLES);
    // A failed encode drops only that packet; the time still advances below, so later packets keep
    // their place on the timeline.
    if (auto len = encoder_->encode(block, out_)) {
      PACKETS_SENT.fetch_add(1);
      // The length is capped at the buffer size before copying out of `out_`.
      sink_(Bytes(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(std::min(*len, out_.size()))), time_);
    }
    time_ += PACKET_FRAMES;
    done += PACKET_SAMPLES;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
}

}  // namespace tav_engine::audio
