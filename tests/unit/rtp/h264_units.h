/*
 * Encodes count synthetic desktop frames with OpenH264 into whole access units. encode_units sets
 * up one single-layer, single-slice, main-profile encoder at 30 fps with no periodic keyframes. It
 * converts each BGRA picture to I420 in one reused buffer and forces an intra frame where
 * keyframe_every asks. Every frame the encoder does not skip becomes one H264Unit, holding all of
 * its layers' NALs end to end.
 */
#pragma once
// Real H.264 access units for the media tests and benchmarks: OpenH264 (the system's library, so
// that the WebRTC stack's tests need nothing of the engine) on synthetic desktop pictures, with
// keyframes where asked.
#include <wels/codec_api.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "unit/win/pictures.h"

namespace tav_test {

// keyframe is true only when the encoder reported an IDR frame.
struct H264Unit {
  std::vector<uint8_t> data;
  bool keyframe = false;
};

inline std::vector<H264Unit> encode_units(uint32_t w, uint32_t h, int count, int keyframe_every,
                                          uint32_t bitrate, bool busy = false) {
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || !raw) throw std::runtime_error("WelsCreateSVCEncoder failed");
  // The deleter uninitializes and destroys the encoder, so the throws below still release it.
  std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)> enc(raw, [](ISVCEncoder* e) {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  });
  SEncParamExt p{};
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = int(w);
  p.iPicHeight = int(h);
  p.iTargetBitrate = int(bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30;
  p.uiIntraPeriod = 0;  // keyframes only where asked
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.bEnableFrameSkip = false;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 1;
  p.sSpatialLayers[0].iVideoWidth = int(w);
  p.sSpatialLayers[0].iVideoHeight = int(h);
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = int(bitrate);
  p.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (int rc = enc->InitializeExt(&p); rc != cmResultSuccess)
    throw std::runtime_error("OpenH264 InitializeExt: " + std::to_string(rc));

  std::vector<H264Unit> out;
  // A luma plane of w*h bytes is followed by two quarter-size chroma planes: 480x320 gives 153600
  // + 2 * 38400 = 230400 bytes.
  std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
  for (int f = 0; f < count; ++f) {
    // The picture's luma from its BGRA pixels, its colour halves flat: real content enough for
    // the encoder's unit sizes and kinds.
    const auto bgra = desktop_bgra(w, h, f, busy);
    for (size_t k = 0; k < size_t(w) * h; ++k)
      i420[k] = uint8_t(16 + (66 * bgra[4 * k + 2] + 129 * bgra[4 * k + 1] + 25 * bgra[4 * k] + 128) / 256);
    std::fill(i420.begin() + std::ptrdiff_t(w) * h, i420.end(), uint8_t(128));
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = int(w);
    pic.iPicHeight = int(h);
    pic.iStride[0] = int(w);
    pic.iStride[1] = pic.iStride[2] = int(w / 2);
    pic.pData[0] = i420.data();
    pic.pData[1] = i420.data() + size_t(w) * h;
    pic.pData[2] = pic.pData[1] + size_t(w) * h / 4;
    pic.uiTimeStamp = int64_t(f) * 33;
    // With keyframe_every 30, frames 0, 30 and 60 are forced intra; zero or a negative value
    // forces none.
    if (keyframe_every > 0 && f % keyframe_every == 0) enc->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (int rc = enc->EncodeFrame(&pic, &info); rc != cmResultSuccess)
      throw std::runtime_error("OpenH264 EncodeFrame: " + std::to_string(rc));
    // Skipped or invalid frames give no unit, so the result can hold fewer than count.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) continue;
    H264Unit u;
    u.keyframe = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      // A layer's NALs lie back to back from pBsBuf, so the sum of their lengths is the span to
      // copy.
      for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
      u.data.insert(u.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace tav_test
