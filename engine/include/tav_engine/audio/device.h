#pragma once
// The audio device layer: the default output device, its default configuration, a loopback
// capture of what it plays and a playback stream on it. Both streams deliver their data through
// callbacks on a thread of the audio library; dropping a stream stops it.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "tav_engine/result.h"

namespace tav_engine::audio {

enum class SampleFormat { F32, S16, Other };

struct DeviceConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
  std::string format_name;  // the library's name of the format, for messages
};

// One block of interleaved samples in the device's format.
using InBlock = std::variant<std::span<const float>, std::span<const int16_t>>;
using OutBlock = std::variant<std::span<float>, std::span<int16_t>>;

using CaptureFn = std::function<void(InBlock)>;
using PlaybackFn = std::function<void(OutBlock)>;  // fills the whole block
using ErrorFn = std::function<void(const std::string&)>;

// A running stream; the destructor stops it, and no callback runs after it returns.
class Stream {
 public:
  virtual ~Stream() = default;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Empty when it cannot be read.
  virtual std::string name() = 0;
  virtual Result<DeviceConfig> default_config() = 0;
  // Opens and starts a capture of what the device plays, in `config`.
  virtual Result<std::unique_ptr<Stream>> open_loopback(const DeviceConfig& config, CaptureFn data,
                                                        ErrorFn error) = 0;
  virtual Result<std::unique_ptr<Stream>> open_playback(const DeviceConfig& config, PlaybackFn fill,
                                                        ErrorFn error) = 0;
};

// The system's default output device; null when there is none (or no sound server).
std::unique_ptr<AudioDevice> default_output();

}  // namespace tav_engine::audio
