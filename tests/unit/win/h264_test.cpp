#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pictures.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/media.h"
#include "tav_engine/win/convert.h"
#include "tav_engine/win/decoder.h"
#include "tav_engine/win/h264.h"

namespace {

using namespace tav_engine;
using Bytes = std::vector<uint8_t>;

Bytes desktop_nv12(size_t w, size_t h, int frame, bool busy = false) {
  const Bytes bgra = tav_test::desktop_bgra(w, h, frame, busy);
  Bytes nv12(w * h * 3 / 2);
  EXPECT_TRUE(win::bgra_to_nv12_rows(bgra, 4 * w, w, h, w, h, nv12, 0, h));
  return nv12;
}

std::vector<int> nal_types(const Bytes& unit) {
  std::vector<int> types;
  for (auto nal : common::split_annexb(unit))
    if (!nal.empty()) types.push_back(nal[0] & 0x1F);
  return types;
}

bool has(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct Collect : viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override { return Bytes(len); }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> nv12, uint64_t id) override {
    frames.push_back({std::move(nv12), w, h, id});
  }
  std::vector<viewer_win::Frame> frames;
};

win::Encoder make_encoder(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) {
  auto enc = win::Encoder::create(w, h, fps, bitrate, true);
  EXPECT_TRUE(enc) << (enc ? "" : enc.error());
  return std::move(*enc);
}

TEST(H264, SoftwareEncoderSaysNoHardware) {
  win::Encoder enc = make_encoder(320, 240, 30, 500'000);
  EXPECT_FALSE(enc.hardware());
  EXPECT_EQ(enc.name(), "OpenH264 (программный)");
  ASSERT_FALSE(enc.notes().empty());
  EXPECT_EQ(enc.notes().front(), "аппаратного кодера нет");
}

// Moving desktop pictures survive encoding and decoding at full and at awkward sizes.
TEST(H264, RoundTrip) {
  struct Case {
    uint32_t w, h, bitrate;
  } cases[] = {{1920, 1080, 8'000'000}, {1282, 722, 4'000'000}, {98, 66, 300'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    win::Encoder enc = make_encoder(c.w, c.h, 30, c.bitrate);
    auto list = std::make_shared<win::DecodedList>();
    Collect sink;
    win::Decoder dec(list, &sink);
    std::map<uint64_t, Bytes> sent;
    for (int f = 0; f < 8; ++f) {
      const Bytes src = desktop_nv12(c.w, c.h, f);
      auto units = enc.encode(src, uint64_t(f) * 33'333, false);
      ASSERT_TRUE(units) << units.error();
      ASSERT_EQ(units->size(), 1u);
      const win::EncodedUnit& u = units->front();
      EXPECT_EQ(u.keyframe, f == 0);
      EXPECT_EQ(u.time_us, uint64_t(f) * 33'333);
      if (f == 0) {
        const auto nals = common::split_annexb(u.data);
        ASSERT_FALSE(nals.empty());
        ASSERT_GE(nals[0].size(), 2u);
        EXPECT_EQ(nals[0][0] & 0x1F, 7);
        EXPECT_EQ(nals[0][1], win::H264_PROFILE_IDC);
      }
      sent[1000 + f] = src;
      const size_t shown = sink.frames.size();
      EXPECT_TRUE(dec.decode(u.data, 1000 + f, 5000 + f));
      EXPECT_EQ(sink.frames.size(), shown + 1) << "frame " << f << " bytes " << u.data.size();
    }
    ASSERT_EQ(sink.frames.size(), sent.size());
    for (const viewer_win::Frame& fr : sink.frames) {
      EXPECT_EQ(fr.w, c.w);
      EXPECT_EQ(fr.h, c.h);
      EXPECT_GT(tav_test::psnr(fr.pixels, tav_test::nv12_to_planar(sent.at(fr.id), c.w, c.h)), 30.0)
          << "frame " << fr.id;
    }
    std::lock_guard lock(list->mu);
    ASSERT_EQ(list->items.size(), sent.size());
    EXPECT_EQ(list->items.back().rtp, 1007u);
    EXPECT_EQ(list->items.back().recv_us, 5007u);
  }
}

// Told which rows changed, the encoder redoes only their share of the work and gives the very
// stream it gives when told nothing.
TEST(H264, ChangedRowsGiveTheSameStream) {
  constexpr size_t w = 160, h = 96;
  win::Encoder told = make_encoder(w, h, 30, 400'000), untold = make_encoder(w, h, 30, 400'000);
  std::mt19937 rng(9);
  Bytes pic = desktop_nv12(w, h, 0);
  win::ChangedRows changed;  // the first picture: every row
  for (int f = 0; f < 12; ++f) {
    auto a = told.encode(pic, uint64_t(f) * 33'333, false, changed);
    auto b = untold.encode(pic, uint64_t(f) * 33'333, false);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 1u);
    ASSERT_EQ(b->size(), 1u);
    ASSERT_EQ(a->front().data, b->front().data) << "frame " << f;
    // The next picture: a band of rows (any parity) from another picture.
    const Bytes other = desktop_nv12(w, h, f + 1, true);
    const size_t first = rng() % h, end = first + 1 + rng() % (h - first);
    std::copy(other.begin() + first * w, other.begin() + end * w, pic.begin() + first * w);
    std::copy(other.begin() + w * h + first / 2 * w, other.begin() + w * h + (end + 1) / 2 * w,
              pic.begin() + w * h + first / 2 * w);
    changed = {first, end};
  }
}

// Keyframes come at fps x 10 pictures and on request, each an IDR with its parameter sets.
TEST(H264, KeyframesCarryParameterSets) {
  const uint32_t fps = 2;
  win::Encoder enc = make_encoder(160, 96, fps, 200'000);
  for (int f = 0; f < 46; ++f) {
    // The periodic keyframes count from the last keyframe, forced ones included.
    auto units = enc.encode(desktop_nv12(160, 96, f), uint64_t(f) * 500'000, f == 27);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    const bool want = f == 0 || f == 20 || f == 27;
    const auto types = nal_types(units->front().data);
    EXPECT_EQ(units->front().keyframe, want) << "frame " << f;
    EXPECT_EQ(has(types, 5), want) << "frame " << f;
    EXPECT_EQ(has(types, 7) && has(types, 8), want) << "frame " << f;
  }
}

// The stream follows its target, and a new target takes effect without a restart.
TEST(H264, BitrateFollowsTarget) {
  const uint32_t w = 640, h = 360, fps = 30;
  win::Encoder enc = make_encoder(w, h, fps, 1'000'000);
  auto rate = [&](int from, int frames) {
    size_t bytes = 0;
    for (int f = from; f < from + frames; ++f) {
      auto units = enc.encode(desktop_nv12(w, h, f, true), uint64_t(f) * 1'000'000 / fps, false);
      EXPECT_TRUE(units);
      for (auto& u : *units) bytes += u.data.size();
    }
    return double(bytes) * 8 * fps / frames;
  };
  rate(0, 30);  // settle
  const double first = rate(30, 90);
  enc.set_bitrate(300'000);
  rate(120, 30);
  const double second = rate(150, 90);
  EXPECT_NEAR(first, 1'000'000, 250'000);
  EXPECT_NEAR(second, 300'000, 90'000);
}

// The first keyframe of a stream leaves detail out, which the pictures of the following second
// bring back at a raised rate, without a second keyframe, while the encoder asks for pictures
// (settling); a lower rate from the session ends the raise at once.
TEST(H264, FirstKeyframeIsCoarseAndDetailFollows) {
  const uint32_t w = 640, h = 360, fps = 30, rate = 600'000;
  const Bytes still = desktop_nv12(w, h, 0);
  const Bytes planar = tav_test::nv12_to_planar(still, w, h);
  struct Case {
    uint32_t cut;  // the rate set after the fourth picture, 0: none
  } cases[] = {{0}, {rate / 2}};
  size_t bytes[2] = {};
  for (size_t c = 0; c < std::size(cases); ++c) {
    win::Encoder enc = make_encoder(w, h, fps, rate);
    EXPECT_FALSE(enc.settling(0));
    auto list = std::make_shared<win::DecodedList>();
    Collect sink;
    win::Decoder dec(list, &sink);
    std::vector<double> psnr;
    for (int f = 0; f < 40; ++f) {
      const uint64_t t = 500'000 + uint64_t(f) * 1'000'000 / fps;
      if (f == 4 && cases[c].cut) enc.set_bitrate(cases[c].cut);
      auto units = enc.encode(still, t, false);
      ASSERT_TRUE(units) << units.error();
      ASSERT_EQ(units->size(), 1u);
      EXPECT_EQ(units->front().keyframe, f == 0) << f;
      EXPECT_EQ(enc.settling(t), f < 30) << f;
      if (f >= 4 && f < 30) bytes[c] += units->front().data.size();
      dec.decode(units->front().data, f, 0);
      ASSERT_FALSE(sink.frames.empty());
      psnr.push_back(tav_test::psnr(sink.frames.back().pixels, planar));
    }
    EXPECT_TRUE(enc.settling(1'499'999));
    EXPECT_FALSE(enc.settling(1'500'000));
    if (!cases[c].cut) {
      EXPECT_GT(psnr[30], psnr[0] + 3) << psnr[0] << " " << psnr[30];
      EXPECT_GE(psnr[39], psnr[30] - 1);
    }
  }
  EXPECT_LT(bytes[1] * 5, bytes[0] * 2) << bytes[0] << " " << bytes[1];
}

// A damaged unit is counted where the session looks for decoder trouble, and the next keyframe
// brings pictures back.
TEST(H264, DamagedUnitIsCountedAndKeyframeRecovers) {
  const uint32_t w = 320, h = 192;
  win::Encoder enc = make_encoder(w, h, 30, 800'000);
  auto list = std::make_shared<win::DecodedList>();
  Collect sink;
  win::Decoder dec(list, &sink);
  const uint64_t trouble_before = common::DEC_FAILED + common::DEC_NO_SESSION;
  for (int f = 0; f < 12; ++f) {
    auto units = enc.encode(desktop_nv12(w, h, f), uint64_t(f) * 33'333, f == 8);
    ASSERT_TRUE(units);
    Bytes data = units->front().data;
    if (f == 4) data.resize(data.size() / 2);  // damaged in transit
    dec.decode(data, f, 0);
    if (f == 5) {
      EXPECT_GT(common::DEC_FAILED + common::DEC_NO_SESSION, trouble_before);
    }
  }
  // Pictures 0..3 and 8..11 come out; the last one is the newest picture.
  ASSERT_FALSE(sink.frames.empty());
  EXPECT_EQ(sink.frames.back().id, 11u);
  EXPECT_GT(tav_test::psnr(sink.frames.back().pixels, tav_test::nv12_to_planar(desktop_nv12(w, h, 11), w, h)),
            30.0);
  for (const auto& fr : sink.frames) EXPECT_TRUE(fr.id < 4 || fr.id >= 8) << fr.id;
}

}  // namespace
