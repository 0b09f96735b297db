#pragma once
// Host side: cuts 48 kHz stereo sound into 20 ms Opus packets stamped in 48 kHz sample frames.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::audio {

// Encodes one 20 ms block (960 stereo frames); returns the packet length, or an error.
class BlockEncoder {
 public:
  virtual ~BlockEncoder() = default;
  virtual Result<size_t> encode(std::span<const float> block, std::span<uint8_t> out) = 0;
};

// Opus at 48 kHz, stereo, general audio, 96 kbit/s. Error "Opus: {}".
Result<std::unique_ptr<BlockEncoder>> make_opus_encoder();

using SoundSink = std::function<void(Bytes packet, uint64_t ts)>;

class Packetizer {
 public:
  Packetizer(std::unique_ptr<BlockEncoder> encoder, SoundSink sink);
  // Appends interleaved stereo 48 kHz samples and encodes every complete 20 ms block. A block
  // that fails to encode is skipped; its time still passes, so the next stamp shows the gap.
  void push(std::span<const float> samples);
  uint64_t time() const { return time_; }

 private:
  std::vector<float> pending_;
  std::vector<uint8_t> out_;
  std::unique_ptr<BlockEncoder> encoder_;
  SoundSink sink_;
  uint64_t time_ = 0;
};

}  // namespace tav_engine::audio
