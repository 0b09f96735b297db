#pragma once
// The platform's H.264 implementations, behind the interfaces of h264.h and decoder.h.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/result.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/h264.h"

namespace tav_engine::win {

// One hardware encoder the system offers: its name and a way to open it.
struct HwEncoder {
  std::string name;
  std::function<Result<std::unique_ptr<EncoderBackend>>(uint32_t w, uint32_t h, uint32_t fps,
                                                        uint32_t bitrate)>
      open;
};
// The hardware encoders of this system (none on this platform).
std::vector<HwEncoder> hw_encoders();

// The software encoder, configured for screen content, constant bit rate, no B-frames and a
// keyframe every fps x 10 pictures. `notes` receives one line per configuration step.
Result<std::unique_ptr<EncoderBackend>> open_software_encoder(uint32_t w, uint32_t h, uint32_t fps,
                                                              uint32_t bitrate,
                                                              std::vector<std::string>& notes);
// The software encoder's display name.
std::string software_encoder_name();

Result<std::unique_ptr<DecoderBackend>> open_software_decoder();

}  // namespace tav_engine::win
