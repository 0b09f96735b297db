// The software H.264 encoder and decoder on OpenH264.
#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "h264_backend.h"
#include "tav_engine/common/media.h"

namespace tav_engine::win {
namespace {

std::string err(std::string_view label, long code) {
  return fmt::format("{}: код OpenH264 {}", label, code);
}

// The first keyframe of a stream is kept small, so that it does not hold a narrow link for
// seconds: it is made as for a quarter of the rate (the encoder picks its start quantiser from
// the bits per pixel), with the denoiser on. The following pictures, without the denoiser, get
// BOOST times the rate for SETTLE_US to bring back the detail that keyframe left out, unless the
// session lowers the rate meanwhile; for as long, the encoder asks for a still picture again at
// frame pace (`settling`), as only later pictures can carry that detail. On the codec bench's
// 1080p desktop at 2 Mbit/s: 184 instead of 368 kB, the pictures from the second on as good as
// before (PSNR-Y 33.1 against 32.9 dB; a still screen 35.7 against 34.6 dB). With video playing
// in a window, the background that stays as the first picture left it costs 1.1 dB.
constexpr uint32_t START_RATE_DIVISOR = 4;
constexpr uint32_t BOOST_NUM = 3, BOOST_DEN = 2;
constexpr uint64_t SETTLE_US = 1'000'000;

uint32_t boosted(uint32_t bps) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bps} * BOOST_NUM / BOOST_DEN, INT32_MAX));
}

class OpenH264Encoder final : public EncoderBackend {
 public:
  OpenH264Encoder(ISVCEncoder* enc, uint32_t w, uint32_t h, const SEncParamExt& params, uint32_t target)
      : enc_(enc), w_(w), h_(h), chroma_(size_t{w} * h / 2), params_(params), target_(target) {}
  ~OpenH264Encoder() override {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }

  Result<std::vector<EncodedUnit>> encode(std::span<const uint8_t> nv12, uint64_t time_us, bool keyframe,
                                          ChangedRows changed) override {
    if (keyframe) enc_->ForceIntraFrame(true);
    // The encoder takes planar chroma: split the interleaved Cb Cr rows, those of changed rows
    // only (the planes keep the others from before). It only reads the picture, so the luma
    // plane is handed over where it is.
    const size_t luma = size_t{w_} * h_;
    const size_t half = w_ / 2;
    const size_t first = split_ ? std::min<size_t>(changed.first, h_) / 2 : 0;
    const size_t end = split_ ? (std::min<size_t>(changed.end, h_) + 1) / 2 : h_ / 2;
    split_ = true;
    uint8_t* u = chroma_.data();
    uint8_t* v = u + luma / 4;
    const uint8_t* uv = nv12.data() + luma;
    for (size_t r = first; r < end; ++r) {
      for (size_t i = r * half; i < (r + 1) * half; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
      }
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w_);
    pic.iPicHeight = static_cast<int>(h_);
    pic.iStride[0] = static_cast<int>(w_);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w_ / 2);
    pic.pData[0] = const_cast<uint8_t*>(nv12.data());
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = static_cast<long long>(time_us / 1000);
    if (boost_until_ && time_us >= *boost_until_) end_boost();
    SFrameBSInfo info{};
    const int rc = enc_->EncodeFrame(&pic, &info);
    if (rc != cmResultSuccess) return fail(err("EncodeFrame", rc));
    if (!started_) start_stream(time_us);
    std::vector<EncodedUnit> out;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
    EncodedUnit unit;
    unit.keyframe = info.eFrameType == videoFrameTypeIDR;
    unit.time_us = time_us;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t len = 0;
      for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<size_t>(layer.pNalLengthInByte[n]);
      unit.data.insert(unit.data.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    if (unit.keyframe) remember_parameter_sets(unit.data);
    if (!unit.data.empty()) out.push_back(std::move(unit));
    return out;
  }

  std::vector<uint8_t> sequence_header() override { return header_; }

  bool settling(uint64_t time_us) const override { return settle_until_ && time_us < *settle_until_; }

  void set_bitrate(uint32_t bps) override {
    const bool lower = bps < target_;
    target_ = bps;
    if (!started_) return;  // the first picture keeps its start settings
    if (boost_until_ && lower) boost_until_.reset();
    apply(boost_until_ ? boosted(bps) : bps);
  }

 private:
  void apply(uint32_t bps) {
    SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(std::min<uint32_t>(bps, INT32_MAX))};
    enc_->SetOption(ENCODER_OPTION_BITRATE, &info);
  }

  // After the first keyframe: the settings of the rest of the stream (none of which makes the
  // encoder start anew with another keyframe), at the boosted rate.
  void start_stream(uint64_t time_us) {
    started_ = true;
    SEncParamExt p = params_;
    p.bEnableDenoise = false;
    p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = static_cast<int>(boosted(target_));
    enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
    boost_until_ = settle_until_ = time_us + SETTLE_US;
  }

  void end_boost() {
    boost_until_.reset();
    apply(target_);
  }

  void remember_parameter_sets(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> header;
    for (auto nal : common::split_annexb(data)) {
      if (nal.empty() || ((nal[0] & 0x1F) != 7 && (nal[0] & 0x1F) != 8)) continue;
      header.insert(header.end(), {0, 0, 0, 1});
      header.insert(header.end(), nal.begin(), nal.end());
    }
    if (!header.empty()) header_ = std::move(header);
  }

  ISVCEncoder* enc_;
  uint32_t w_;
  uint32_t h_;
  std::vector<uint8_t> chroma_;
  bool split_ = false;  // the chroma planes hold the previous picture's
  std::vector<uint8_t> header_;
  SEncParamExt params_;                   // as the encoder was made, for the first picture
  uint32_t target_;                       // the rate asked for
  bool started_ = false;                  // the first picture was encoded
  std::optional<uint64_t> boost_until_;   // stream time at which the boosted rate ends
  std::optional<uint64_t> settle_until_;  // stream time until which still pictures are wanted again
};

Result<ISVCDecoder*> open_openh264() {
  ISVCDecoder* dec = nullptr;
  if (const long rc = WelsCreateDecoder(&dec); rc != 0 || !dec) return fail(err("WelsCreateDecoder", rc));
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;  // a broken picture is an error, not a guess
  if (const long rc = dec->Initialize(&p); rc != 0) {
    WelsDestroyDecoder(dec);
    return fail(err("Initialize", rc));
  }
  return dec;
}

void close_openh264(ISVCDecoder* dec) {
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
}

class OpenH264Decoder final : public DecoderBackend {
 public:
  explicit OpenH264Decoder(ISVCDecoder* dec) : dec_(dec) {}
  ~OpenH264Decoder() override {
    if (dec_) close_openh264(dec_);
  }

  Result<void> submit(std::span<const uint8_t> unit, int64_t sample_time) override {
    ready_.reset();
    error_.clear();
    if (unit.empty()) return fail("DecodeFrameNoDelay: пустой блок");
    if (unit.size() > static_cast<size_t>(INT32_MAX)) return fail("DecodeFrameNoDelay: слишком большой блок");
    // OpenH264 keeps state from a unit it could not decode that can crash it on a later, valid
    // one (a null picture in its reordering for Main profile streams): after any trouble the next
    // unit, which the caller holds back until a key frame, goes to a fresh decoder.
    if (!dec_ || troubled_) {
      if (dec_) close_openh264(std::exchange(dec_, nullptr));
      auto dec = open_openh264();
      if (!dec) return fail(dec.error());
      dec_ = *dec;
      troubled_ = false;
    }
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    info.uiInBsTimeStamp = static_cast<unsigned long long>(sample_time);
    const DECODING_STATE st =
        dec_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    troubled_ = st != dsErrorFree;
    if (st & (dsInvalidArgument | dsInitialOptExpected | dsOutOfMemory))
      return fail(fmt::format("DecodeFrameNoDelay: состояние 0x{:04X}", static_cast<unsigned>(st)));
    if (st == dsErrorFree && info.iBufferStatus != 1) {
      // Outside Baseline the decoder holds a picture back for reordering; our streams have no
      // B-frames, so take it out now instead of one picture later.
      info = SBufferInfo{};
      dec_->FlushFrame(planes, &info);
    }
    if (info.iBufferStatus == 1 && planes[0] && planes[1] && planes[2]) {
      const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
      Picture p;
      p.width = static_cast<uint64_t>(std::max(b.iWidth, 0));
      p.height = static_cast<uint64_t>(std::max(b.iHeight, 0));
      p.y = planes[0];
      p.u = planes[1];
      p.v = planes[2];
      p.y_stride = static_cast<uint64_t>(std::max(b.iStride[0], 0));
      p.uv_stride = static_cast<uint64_t>(std::max(b.iStride[1], 0));
      p.sample_time = static_cast<int64_t>(info.uiOutYuvTimeStamp);
      ready_ = p;
    } else if (st != dsErrorFree) {
      error_ = fmt::format("DecodeFrameNoDelay: состояние 0x{:04X}", static_cast<unsigned>(st));
    }
    return {};
  }

  Result<std::optional<Picture>> take() override {
    if (!error_.empty()) {
      std::string e = std::move(error_);
      error_.clear();
      return fail(e);
    }
    std::optional<Picture> p = ready_;
    ready_.reset();
    return p;
  }

 private:
  ISVCDecoder* dec_;
  bool troubled_ = false;
  std::optional<Picture> ready_;
  std::string error_;
};

}  // namespace

std::string software_encoder_name() {
  return "OpenH264 (программный)";
}

Result<std::unique_ptr<EncoderBackend>> open_software_encoder(uint32_t w, uint32_t h, uint32_t fps,
                                                              uint32_t bitrate,
                                                              std::vector<std::string>& notes) {
  ISVCEncoder* enc = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&enc); rc != 0 || !enc)
    return fail(err("WelsCreateSVCEncoder", rc));
  fps = std::max<uint32_t>(fps, 1);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p{};
  enc->GetDefaultParams(&p);
  // Real-time mode. The screen-content mode gives sharper text at high rates (about 45 against
  // 41 dB PSNR-Y at 6 Mbit/s on the codec bench's desktop) but takes about twice as long per
  // frame, and at the rates a link usually carries (2 Mbit/s) both give the same PSNR; the
  // latency counts for more here.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = static_cast<int>(std::clamp<uint32_t>(bitrate / START_RATE_DIVISOR, 1, INT32_MAX));
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  // The rate follows the pictures' times: they come when the screen changes, not at a fixed
  // rate. (The bit-rate mode counts frames, and also never raises the quantiser within a
  // keyframe, so that a large first keyframe is paid for by seconds of starved pictures after.)
  p.iRCMode = RC_TIMESTAMP_MODE;
  p.bEnableDenoise = true;  // for the first picture
  p.fMaxFrameRate = static_cast<float>(fps);
  p.uiIntraPeriod = fps * 10;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableFrameSkip = false;  // every picture comes out: the session paces and rate-controls
  p.iMaxQp = 51;
  p.iMinQp = 10;
  p.bEnableLongTermReference = false;
  // The background detection of the real-time mode skips the blocks it takes for background,
  // which on a desktop is nearly everything: those blocks keep the first keyframe's quality and
  // the stream stays well under its rate on simple content (4.3 of 6 Mbit/s at 41 dB). Without
  // it the rate is reached (5.5 of 6 at 45 dB), for more encode time where those bits go.
  p.bEnableBackgroundDetection = false;
  // One thread, one slice: two or four slices on as many threads cost about 0.9 dB at 2 Mbit/s on
  // desktop content (0.3-0.4 dB at 6 Mbit/s), and did not shorten the screen-to-screen time of a
  // session measurably on a busy machine (medians 35-41 ms either way).
  p.iMultipleThreadIdc = 1;
  // CABAC (Main profile). CAVLC is 15-35 % faster per frame at 6 Mbit/s but costs 1-2 dB of
  // PSNR-Y at the same rate and makes keyframes about 15 % larger; with CABAC this encoder is
  // already ahead of x264 superfast (zero latency, one thread) on the codec bench. Medians of
  // nine turns at 6 Mbit/s, CPU ms per 1080p frame, CABAC / CAVLC / x264: desktop 12.9 / 9.65 /
  // 14.1, video 11.0 / 9.66 / 13.3; PSNR-Y desktop 45.2 / 43.4 / 42.2, video 27.4 / 26.5 / 25.8,
  // and at 2 Mbit/s desktop 33.1 / 31.8 / 27.3. The adaptive quantisation and scene-change
  // switches leave the stream as it is in this mode.
  p.iEntropyCodingModeFlag = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_MAIN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // The pictures are BT.709 limited range; say so, so that every decoder shows the right colours.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = 5;  // unspecified
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = 1;
  layer.uiTransferCharacteristics = 1;
  layer.uiColorMatrix = 1;
  if (const int rc = enc->InitializeExt(&p); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(enc);
    return fail(err("InitializeExt", rc));
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  notes.push_back("низкая задержка: ok");
  notes.push_back("без B-кадров: ok");
  notes.push_back("CBR: ok");
  notes.push_back("GOP: ok");
  return std::unique_ptr<EncoderBackend>(std::make_unique<OpenH264Encoder>(
      enc, w, h, p, static_cast<uint32_t>(std::min<uint32_t>(bitrate, INT32_MAX))));
}

Result<std::unique_ptr<DecoderBackend>> open_software_decoder() {
  auto dec = open_openh264();
  if (!dec) return fail(dec.error());
  return std::unique_ptr<DecoderBackend>(std::make_unique<OpenH264Decoder>(*dec));
}

}  // namespace tav_engine::win
