#pragma once
// Sample-level helpers of the sound path. Inside the program all sound is interleaved stereo
// 32-bit float (left, right, ...), nominally in -1..1.
#include <cstdint>
#include <span>
#include <vector>

namespace tav_engine::audio {

inline constexpr uint32_t OPUS_RATE = 48'000;
inline constexpr size_t PACKET_FRAMES = 960;  // 20 ms at 48 kHz
inline constexpr size_t PACKET_SAMPLES = 2 * PACKET_FRAMES;

// Appends the stereo form of an interleaved block of `channels` channels: mono is duplicated,
// stereo copied, and of wider layouts the first two channels kept (a trailing partial frame is
// ignored).
void to_stereo(std::span<const float> in, unsigned channels, std::vector<float>& out);

// Linear-interpolating stereo resampler; every output frame lies between two neighbouring input
// frames and lags the input by one frame. The position carries across blocks.
class Resampler {
 public:
  // ratio = input rate / output rate; must be positive.
  explicit Resampler(double ratio) : ratio_(ratio) {}
  // Appends the resampled form of one interleaved stereo block.
  void process(std::span<const float> in, std::vector<float>& out);
  double pos() const { return pos_; }

 private:
  double ratio_;
  double pos_ = 0;
  float last_[2] = {0, 0};
};

// The test tone at 48 kHz sample frame `frame`: a 440 Hz sine of amplitude 0.2 during the first
// 150 ms of every second, silence in the rest.
float tone_sample(uint64_t frame);

}  // namespace tav_engine::audio
