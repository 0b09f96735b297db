/*
 * Buffers decoded stereo audio between the thread that adds it and the device callback that plays
 * it, with a buffer target that adapts to jitter. SampleQueue is a growable circular buffer of
 * interleaved left/right floats, and Ring guards it with one mutex. Running dry in fill stops
 * playback and stamps the time; the next add turns a recent stamp into a higher target. Ten calm
 * seconds lower the target, and anything piling above the drop level is cut back to the target.
 */
#include "tav_engine/audio/ring.h"

#include <algorithm>
#include <type_traits>

#include "tav_engine/common/counters.h"

namespace tav_engine::audio {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t START_MS = 60;
constexpr uint64_t STEP_UP_MS = 20;
constexpr uint64_t STEP_DOWN_MS = 10;
constexpr uint64_t MAX_MS = 160;
constexpr uint64_t HEADROOM_MS = 190;  // drop level above the target
constexpr auto NOTICE = 300ms;         // an underrun older than this was a pause, not jitter
// Time without a counted underrun before the target steps down by STEP_DOWN_MS.
constexpr auto CALM = 10s;

// One sample in the device's format: 16-bit samples are clamped to -1..1 and truncated.
template <class T>
T convert(float v) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
  } else {
    return v;
  }
}

}  // namespace

void SampleQueue::push(std::span<const float> samples) {
  if (samples.empty()) return;
  // Growing at least doubles capacity and unwraps the held samples to index 0, so the copy below
  // needs at most two pieces.
  if (size_ + samples.size() > buf_.size()) {
    std::vector<float> grown(std::max(size_ + samples.size(), 2 * buf_.size()));
    for (size_t i = 0; i < size_; ++i) grown[i] = buf_[(head_ + i) % buf_.size()];
    buf_ = std::move(grown);
    head_ = 0;
  }
  size_t tail = (head_ + size_) % buf_.size();
  const size_t first = std::min(samples.size(), buf_.size() - tail);
  std::copy_n(samples.begin(), first, buf_.begin() + static_cast<ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<ptrdiff_t>(first), samples.end(), buf_.begin());
  size_ += samples.size();
}

// There is no empty check here: fill pops only after seeing at least two samples.
float SampleQueue::pop() {
  const float v = buf_[head_];
  head_ = (head_ + 1) % buf_.size();
  --size_;
  return v;
}

void SampleQueue::drop(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

// k_ is samples per millisecond of interleaved stereo, two per frame. At 48000 Hz it is 96, so the
// 60 ms start target is 5760 samples and the drop level is 24000.
Ring::Ring(uint32_t rate, Clock::time_point now)
    : k_(rate / 500), target_(START_MS * k_), drop_above_((START_MS + HEADROOM_MS) * k_), calm_(now) {}

uint64_t Ring::target() const {
  std::lock_guard lock(mu_);
  return target_;
}
uint64_t Ring::drop_above() const {
  std::lock_guard lock(mu_);
  return drop_above_;
}
size_t Ring::size() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}
bool Ring::playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}

void Ring::add(std::span<const float> samples, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_underrun_) {
    const auto at = *last_underrun_;
    last_underrun_.reset();
    // Only an underrun followed by new samples within NOTICE raises the target, by 20 ms up to 160
    // ms, and it restarts the calm period.
    if (now - at < NOTICE) {
      UNDERRUNS.fetch_add(1);
      target_ = std::min(target_ + STEP_UP_MS * k_, MAX_MS * k_);
      drop_above_ = target_ + HEADROOM_MS * k_;
      raise_target_peak(target_ / k_);
      calm_ = now;
    }
  }
  if (now - calm_ > CALM && target_ > START_MS * k_) {
    target_ = std::max(target_ - STEP_DOWN_MS * k_, START_MS * k_);
    drop_above_ = target_ + HEADROOM_MS * k_;
    calm_ = now;
  }
  samples_.push(samples);
  if (samples_.size() > drop_above_) {
    // The cut is rounded down to an even count so left/right pairs stay aligned. With k_ 96, a
    // target of 5760 and 24100 held, 18340 samples go and 191 ms is counted.
    const uint64_t d = (samples_.size() - target_) & ~uint64_t{1};
    samples_.drop(d);
    DROPPED_MS.fetch_add(d / k_);
  }
}

void Ring::fill(OutBlock out, unsigned channels, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // After an underrun, playback resumes only once a full target is buffered again.
  if (!playing_ && samples_.size() >= target_) playing_ = true;
  std::visit(
      [&](auto block) {
        using T = typename decltype(block)::element_type;
        if (channels == 0) return;
        const size_t frames = block.size() / channels;
        for (size_t f = 0; f < frames; ++f) {
          float l = 0, r = 0;
          if (playing_) {
            if (samples_.size() >= 2) {
              l = samples_.pop();
              r = samples_.pop();
            } else {
              // Running dry records when it happened, for add to judge.
              playing_ = false;
              last_underrun_ = now;
            }
          }
          T* dst = &block[f * channels];
          if (channels == 1) {
            dst[0] = convert<T>((l + r) * 0.5f);
          } else {
            dst[0] = convert<T>(l);
            dst[1] = convert<T>(r);
            std::fill(dst + 2, dst + channels, T{0});
          }
        }
        // Samples past the last whole frame get silence.
        std::fill(block.begin() + static_cast<ptrdiff_t>(frames * channels), block.end(), T{0});
      },
      out);
}

}  // namespace tav_engine::audio
