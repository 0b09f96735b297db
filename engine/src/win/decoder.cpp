#include "tav_engine/win/decoder.h"

#include <cstring>

#include "h264_backend.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/win/sps.h"

namespace tav_engine::win {

using common::diagf;

Decoder::Decoder(std::shared_ptr<DecodedList> decoded, viewer_win::PictureSink* sink)
    : decoded_(std::move(decoded)), sink_(sink) {
  auto backend = open_software_decoder();
  if (backend) {
    backend_ = std::move(*backend);
  } else {
    diagf("декодер не создан: {}", backend.error());
  }
}

Decoder::Decoder(std::shared_ptr<DecodedList> decoded, viewer_win::PictureSink* sink,
                 std::unique_ptr<DecoderBackend> backend)
    : decoded_(std::move(decoded)), sink_(sink), backend_(std::move(backend)) {}

bool Decoder::decode(std::span<const uint8_t> unit, uint64_t rtp, uint64_t recv_us) {
  common::stamp(common::Stamp::DecodeStart, rtp, common::now_us());
  if (!backend_) {
    ++failed_;
    return true;
  }
  bool keyframe = false;
  bool slice_seen = false;
  for (auto nal : common::split_annexb(unit)) {
    if (nal.empty()) continue;
    const int type = nal[0] & 0x1F;
    keyframe |= type == 5 || type == 7;
    // A parameter set or delimiter after a slice starts a second access unit inside this one. A
    // sender never does that, and such a unit crashes the software decoder, so the unit is refused
    // and decoding waits for a key frame.
    if (slice_seen && (type == 7 || type == 8 || type == 9)) {
      ++failed_;
      started_ = false;
      if (common::DEC_SUBMIT_ERR.fetch_add(1) < 3) diagf("декодер: в блоке больше одного кадра");
      return false;
    }
    slice_seen |= type >= 1 && type <= 5;
    // The picture size comes from the peer: refuse a stream beyond the limit before the decoder
    // takes memory for it, and wait for a key frame with sane parameters.
    if (type == 7) {
      auto size = sps_coded_size(nal);
      if (size && (size->first > MAX_SIDE || size->second > MAX_SIDE)) {
        ++failed_;
        started_ = false;
        if (common::DEC_SUBMIT_ERR.fetch_add(1) < 3)
          diagf("декодер: размер кадра {}x{} вне пределов", size->first, size->second);
        return false;
      }
    }
  }
  if (!started_) {
    if (!keyframe) {
      common::DEC_NO_SESSION.fetch_add(1);
      return false;
    }
    started_ = true;
  }
  ++sample_time_;
  pending_.push_back({sample_time_, rtp, recv_us});
  // Units that never yield a picture must not pile up: the oldest counts as dropped.
  if (pending_.size() > MAX_PENDING) {
    pending_.pop_front();
    common::DEC_DROPPED.fetch_add(1);
  }
  if (auto r = backend_->submit(unit, sample_time_); !r) {
    ++failed_;
    started_ = false;
    if (common::DEC_SUBMIT_ERR.fetch_add(1) < 3) diagf("декодер ProcessInput: {}", r.error());
  }
  drain();
  return true;
}

void Decoder::drain() {
  for (;;) {
    auto next = backend_->take();
    if (!next) {
      // Later units build on what failed here: they are held back until a key frame, which also
      // gives the implementation a clean start.
      started_ = false;
      if (common::DEC_FAILED.fetch_add(1) < 3) diagf("декодер ProcessOutput: {}", next.error());
      return;
    }
    if (!*next) return;
    const Picture& pic = **next;
    const uint64_t decoded_us = common::now_us();
    while (!pending_.empty() && pending_.front().sample_time < pic.sample_time) {
      pending_.pop_front();
      common::DEC_DROPPED.fetch_add(1);
    }
    if (pending_.empty()) continue;
    const Pending p = pending_.front();
    pending_.pop_front();
    common::stamp(common::Stamp::Decoded, p.rtp, decoded_us);
    if (sink_ && sink_->enabled()) {
      if (auto r = present(pic, p.rtp); !r && common::DEC_FAILED.fetch_add(1) < 3)
        diagf("декодер: {}", r.error());
    }
    {
      std::lock_guard lock(decoded_->mu);
      decoded_->items.push_back({p.rtp, p.recv_us, decoded_us});
    }
    common::DEC_PICTURES.fetch_add(1);
  }
}

Result<void> Decoder::present(const Picture& pic, uint64_t rtp) {
  // The size comes from the peer's bitstream: keep it sane before taking memory for it.
  const uint64_t w = pic.width & ~uint64_t{1};
  const uint64_t h = pic.height & ~uint64_t{1};
  if (w == 0 || h == 0 || pic.width > MAX_SIDE || pic.height > MAX_SIDE)
    return fail(fmt::format("размер кадра {}x{} вне пределов", pic.width, pic.height));
  if (pic.y_stride < w || pic.uv_stride < w / 2) return fail("шаг строк меньше ширины кадра");
  // The implementation's planes are valid only until its next call, while the viewer may still be
  // drawing an older picture: one tight copy of the planes (no per-byte work) is the hand-over,
  // and the viewer converts it straight into its upload memory.
  std::vector<uint8_t> buf = sink_->take_buffer(w * h * 3 / 2);
  if (buf.size() != w * h * 3 / 2) return fail("буфер кадра другого размера");
  const auto copy_plane = [](const uint8_t* src, uint64_t stride, uint64_t width, uint64_t rows,
                             uint8_t* dst) {
    if (stride == width) return static_cast<void>(std::memcpy(dst, src, width * rows));
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * width, src + r * stride, width);
  };
  copy_plane(pic.y, pic.y_stride, w, h, buf.data());
  copy_plane(pic.u, pic.uv_stride, w / 2, h / 2, buf.data() + w * h);
  copy_plane(pic.v, pic.uv_stride, w / 2, h / 2, buf.data() + w * h + w * h / 4);
  common::stamp(common::Stamp::HandedOver, rtp, common::now_us());
  sink_->present(w, h, std::move(buf), rtp);
  return {};
}

}  // namespace tav_engine::win
