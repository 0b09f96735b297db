#pragma once
// The operator's H.264 decoder: access units in, a record per decoded picture, tight planar
// pictures handed to the viewer.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_engine/common/media.h"
#include "tav_engine/result.h"
#include "tav_engine/viewer_win/frame.h"

namespace tav_engine::win {

// The decoded pictures the decoder thread shares with the session.
struct DecodedList {
  std::mutex mu;
  std::vector<common::Decoded> items;
};

// A decoded picture as the implementation holds it: planar 4:2:0 rows, valid until the next
// call into the implementation.
struct Picture {
  uint64_t width = 0;
  uint64_t height = 0;
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint64_t y_stride = 0;
  uint64_t uv_stride = 0;
  int64_t sample_time = 0;  // the sample time handed in with the unit it came from
};

// A decoder implementation (the software one, or a fake in tests).
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  // Hands one access unit over; an error means the implementation refused it.
  virtual Result<void> submit(std::span<const uint8_t> unit, int64_t sample_time) = 0;
  // The next picture that is ready, nothing when none is, or the error of a failed decode.
  virtual Result<std::optional<Picture>> take() = 0;
};

class Decoder {
 public:
  // Largest picture taken from a peer's bitstream.
  static constexpr uint64_t MAX_SIDE = 8192;
  // Units handed over without a picture coming out, kept for matching at most.
  static constexpr size_t MAX_PENDING = 64;

  // A decoder on the software implementation; one whose set-up failed counts every unit as failed.
  explicit Decoder(std::shared_ptr<DecodedList> decoded, viewer_win::PictureSink* sink = nullptr);
  Decoder(std::shared_ptr<DecodedList> decoded, viewer_win::PictureSink* sink,
          std::unique_ptr<DecoderBackend> backend);

  // Decodes one Annex-B access unit received at `recv_us` with the RTP time stamp `rtp`. Returns
  // false when the unit was dropped: while waiting for a keyframe, or refused (a picture size beyond
  // the limit, or a second access unit inside it).
  bool decode(std::span<const uint8_t> unit, uint64_t rtp, uint64_t recv_us);
  // Units this decoder failed to hand over (no implementation, or refused).
  uint64_t failed() const { return failed_; }
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    int64_t sample_time;
    uint64_t rtp;
    uint64_t recv_us;
  };
  void drain();
  Result<void> present(const Picture& pic, uint64_t rtp);

  std::deque<Pending> pending_;
  std::shared_ptr<DecodedList> decoded_;
  viewer_win::PictureSink* sink_ = nullptr;
  std::unique_ptr<DecoderBackend> backend_;
  uint64_t failed_ = 0;
  int64_t sample_time_ = 0;
  bool started_ = false;
};

}  // namespace tav_engine::win
