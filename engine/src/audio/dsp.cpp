#include "tav_engine/audio/dsp.h"

#include <cmath>
#include <numbers>

namespace tav_engine::audio {

void to_stereo(std::span<const float> in, unsigned channels, std::vector<float>& out) {
  if (channels == 0) return;
  if (channels == 1) {
    out.reserve(out.size() + 2 * in.size());
    for (float s : in) {
      out.push_back(s);
      out.push_back(s);
    }
    return;
  }
  if (channels == 2) {
    out.insert(out.end(), in.begin(), in.end() - (in.size() % 2));
    return;
  }
  // Channels beyond the first two are dropped, not mixed in.
  size_t frames = in.size() / channels;
  out.reserve(out.size() + 2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(in[i * channels]);
    out.push_back(in[i * channels + 1]);
  }
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  const size_t n = in.size() / 2;
  if (ratio_ == 1.0) {
    out.insert(out.end(), in.begin(), in.begin() + 2 * n);
    return;
  }
  double p = pos_;
  while (p < static_cast<double>(n)) {
    const size_t i = static_cast<size_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(i));
    const float* prev = i == 0 ? last_ : &in[2 * (i - 1)];
    const float* cur = &in[2 * i];
    out.push_back(prev[0] + (cur[0] - prev[0]) * f);
    out.push_back(prev[1] + (cur[1] - prev[1]) * f);
    p += ratio_;
  }
  pos_ = p - static_cast<double>(n);
  if (n >= 1) {
    last_[0] = in[2 * (n - 1)];
    last_[1] = in[2 * (n - 1) + 1];
  }
}

float tone_sample(uint64_t frame) {
  // Whole numbers only: 440 Hz completes whole cycles every second, so the phase is exact at any
  // running time, where a float count of seconds would lose the sine after a few minutes.
  const uint64_t in_second = frame % OPUS_RATE;
  if (in_second * 100 >= OPUS_RATE * 15) return 0.0f;    // past the first 150 ms
  const uint64_t phase = (in_second * 440) % OPUS_RATE;  // in 1/48000 of a cycle
  return static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(phase) / OPUS_RATE) * 0.2);
}

}  // namespace tav_engine::audio
