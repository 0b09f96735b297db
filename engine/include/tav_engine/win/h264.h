#pragma once
// The host's H.264 encoder: one NV12 picture in, Annex-B access units out, tuned for screen
// content at low delay with a constant bit rate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/result.h"

namespace tav_engine::win {

// What the encoder produces: Main profile (profile_idc 77, CABAC, no B-frames). The SDP
// announces it as this profile-level-id (Main, level 3.1, with level-asymmetry-allowed); the
// level inside the stream's SPS follows the picture size (4.0 for 1920 x 1080 at 30 fps).
inline constexpr uint8_t H264_PROFILE_IDC = 77;
inline constexpr std::string_view H264_PROFILE_LEVEL_ID = "4d001f";

// One encoded access unit: Annex B, keyframes begin with SPS and PPS.
struct EncodedUnit {
  std::vector<uint8_t> data;
  bool keyframe = false;
  uint64_t time_us = 0;  // the picture's time as handed to encode
};

// The rows first <= r < end of a picture that may differ from the picture the encoder was given
// before; the others are the same. By default, every row.
struct ChangedRows {
  size_t first = 0;
  size_t end = SIZE_MAX;
};

// An encoder implementation (the software one, or a fake in tests).
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // Encodes one tight NV12 picture; returns the units that came out (possibly none). Work that
  // depends only on the picture's bytes may be redone for the changed rows alone.
  virtual Result<std::vector<EncodedUnit>> encode(std::span<const uint8_t> nv12, uint64_t time_us,
                                                  bool keyframe, ChangedRows changed) = 0;
  // The SPS and PPS of the current stream in Annex-B form, empty until known.
  virtual std::vector<uint8_t> sequence_header() = 0;
  // Changes the target bit rate of the running stream.
  virtual void set_bitrate(uint32_t bps) = 0;
  // True while the stream still brings back detail its first picture left out, up to the picture
  // time `time_us`: a picture that stands still is worth encoding again at frame pace until then.
  virtual bool settling(uint64_t /*time_us*/) const { return false; }
};

class Encoder {
 public:
  // Picks and configures an encoder for `width` x `height` (even) pictures. With `hardware`,
  // hardware encoders are tried first; the notes tell what was tried and how it was set up.
  static Result<Encoder> create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                bool hardware);
  Encoder(std::unique_ptr<EncoderBackend> backend, std::string name, std::vector<std::string> notes,
          bool hardware, uint32_t width, uint32_t height, uint32_t fps);

  // Encodes one tight NV12 picture of width x height x 3 / 2 bytes taken `time_us` after the
  // capture start. Every keyframe that comes out carries the parameter sets in front.
  Result<std::vector<EncodedUnit>> encode(std::span<const uint8_t> nv12, uint64_t time_us, bool keyframe,
                                          ChangedRows changed = {});
  void set_bitrate(uint32_t bps) { backend_->set_bitrate(bps); }
  bool settling(uint64_t time_us) const { return backend_->settling(time_us); }

  const std::string& name() const { return name_; }
  const std::vector<std::string>& notes() const { return notes_; }
  bool hardware() const { return hardware_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t fps() const { return fps_; }

 private:
  std::unique_ptr<EncoderBackend> backend_;
  std::string name_;
  std::vector<std::string> notes_;
  std::vector<uint8_t> sequence_header_;
  bool hardware_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fps_ = 0;
};

}  // namespace tav_engine::win
