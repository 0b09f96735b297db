/*
 * Opens the H.264 encoder and runs it. With hardware asked for, each listed hardware backend is
 * tried in turn and the first that opens is used; otherwise the software backend opens, with notes
 * on why hardware was not used. Encoding checks the NV12 size, passes the frame to the backend,
 * and makes each key frame carry the sequence header.
 */
#include <fmt/format.h>

#include "h264_backend.h"
#include "tav_engine/common/media.h"

namespace tav_engine::win {

std::vector<HwEncoder> hw_encoders() {
  return {};
}

Result<Encoder> Encoder::create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                bool hardware) {
  std::vector<std::string> failures;
  bool any_hw = false;
  if (hardware) {
    for (HwEncoder& hw : hw_encoders()) {
      any_hw = true;
      auto backend = hw.open(width, height, fps, bitrate);
      if (backend) {
        return Encoder(std::move(*backend), fmt::format("{} (видеокарта)", hw.name), {}, true, width, height,
                       fps);
      }
      failures.push_back(fmt::format("{}: {}", hw.name, backend.error()));
    }
  }
  std::vector<std::string> notes;
  if (hardware) {
    // The note gives each hardware backend's error, joined with semicolons, or says that none is
    // listed.
    notes.push_back(any_hw ? "аппаратные не подошли: " + fmt::format("{}", fmt::join(failures, "; "))
                           : "аппаратного кодера нет");
  }
  auto backend = open_software_encoder(width, height, fps, bitrate, notes);
  if (!backend) return fail(backend.error());
  return Encoder(std::move(*backend), software_encoder_name(), std::move(notes), false, width, height, fps);
}

Encoder::Encoder(std::unique_ptr<EncoderBackend> backend, std::string name, std::vector<std::string> notes,
                 bool hardware, uint32_t width, uint32_t height, uint32_t fps)
    : backend_(std::move(backend)),
      name_(std::move(name)),
      notes_(std::move(notes)),
      hardware_(hardware),
      width_(width),
      height_(height),
      fps_(fps) {}

Result<std::vector<EncodedUnit>> Encoder::encode(std::span<const uint8_t> nv12, uint64_t time_us,
                                                 bool keyframe, ChangedRows changed) {
  // NV12 is a full-size luma plane plus interleaved chroma at a quarter of that size, so 1920 x
  // 1080 needs 3110400 bytes.
  const size_t need = size_t{width_} * height_ * 3 / 2;
  if (nv12.size() != need) return fail(fmt::format("кадр {} байт вместо {}", nv12.size(), need));
  auto units = backend_->encode(nv12, time_us, keyframe, changed);
  if (!units) return units;
  for (EncodedUnit& unit : *units) {
    // The header is requested until the backend returns a non-empty one. While it is empty, key
    // frames pass through unchanged.
    if (sequence_header_.empty()) sequence_header_ = backend_->sequence_header();
    if (!unit.keyframe || sequence_header_.empty()) continue;
    bool has_sps = false;
    // A key frame that already has an SPS (NAL type 7) is left as it is, so the header is not sent
    // twice.
    for (auto nal : common::split_annexb(unit.data)) has_sps |= !nal.empty() && (nal[0] & 0x1F) == 7;
    if (!has_sps) unit.data.insert(unit.data.begin(), sequence_header_.begin(), sequence_header_.end());
  }
  return units;
}

}  // namespace tav_engine::win
