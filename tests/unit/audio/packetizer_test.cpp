/*
 * Drives the packetizer first with a fake encoder, to check how pushed samples are cut into blocks
 * of PACKET_SAMPLES, how each sent packet is stamped and counted, and what a failed encode leaves
 * behind. Then it uses the real Opus encoder to check that the packets decode back to the tone.
 * The fixture pushes samples that carry their block number and collects each packet and stamp the
 * send callback gets.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <memory>
#include <set>
#include <vector>

#include "tav_engine/audio/dsp.h"
#include "tav_engine/audio/packetizer.h"
#include "tav_engine/common/counters.h"

namespace tav_engine::audio {
namespace {

// Encodes each block as its first sample's value in one byte; fails on the listed calls.
class FakeEncoder final : public BlockEncoder {
 public:
  explicit FakeEncoder(std::set<int> failing) : failing_(std::move(failing)) {}
  // The call counter advances on every call, failing ones included, so the set names calls by
  // position, 0 being the first block.
  Result<size_t> encode(std::span<const float> block, std::span<uint8_t> out) override {
    EXPECT_EQ(block.size(), PACKET_SAMPLES);
    if (failing_.contains(call_++)) return fail("Opus: сбой");
    out[0] = static_cast<uint8_t>(block[0]);
    return 1;
  }

 private:
  std::set<int> failing_;
  int call_ = 0;
};

struct Sent {
  Bytes packet;
  uint64_t ts;
};

struct Fixture {
  explicit Fixture(std::set<int> failing = {})
      : p(std::make_unique<FakeEncoder>(std::move(failing)), [this](Bytes b, uint64_t ts) {
          sent.push_back({std::move(b), ts});
        }) {}
  // Pushes `n` samples, each block of 1,920 starting with its block number.
  void push(size_t n) {
    std::vector<float> v(n);
    // fed counts samples across pushes, so each sample holds the number of its block even when a
    // block spans two pushes.
    for (auto& s : v) s = static_cast<float>(fed++ / PACKET_SAMPLES);
    p.push(v);
  }
  std::vector<uint64_t> stamps() const {
    std::vector<uint64_t> out;
    for (const auto& s : sent) out.push_back(s.ts);
    return out;
  }
  std::vector<Sent> sent;
  Packetizer p;
  size_t fed = 0;
};

TEST(Packetizer, CutsTwentyMillisecondBlocksAndStampsThem) {
  Fixture f;
  const uint64_t before = PACKETS_SENT.load();
  // One sample short of a block sends nothing and the next sample completes it; stamps step by 960
  // per block of 1,920 samples.
  f.push(1'919);
  EXPECT_TRUE(f.sent.empty());
  f.push(1);
  EXPECT_EQ(f.stamps(), (std::vector<uint64_t>{0}));
  f.push(3'840);
  EXPECT_EQ(f.stamps(), (std::vector<uint64_t>{0, 960, 1'920}));
  // Each packet carries its own block, in order (the fake writes the block number).
  for (size_t i = 0; i < f.sent.size(); ++i) EXPECT_EQ(f.sent[i].packet, Bytes{static_cast<uint8_t>(i)});
  EXPECT_EQ(PACKETS_SENT.load() - before, 3u);
}

TEST(Packetizer, FailedBlockLeavesAGapInTheStamps) {
  Fixture f({1, 2});
  const uint64_t before = PACKETS_SENT.load();
  f.push(4 * PACKET_SAMPLES + 7);
  // Four blocks are encoded as calls 0 to 3. Calls 1 and 2 fail, so only blocks 0 and 3 are sent,
  // at 0 and 3 × 960 = 2,880. The time still moves past all four blocks to 3,840, and the 7 extra
  // samples are held back.
  EXPECT_EQ(f.stamps(), (std::vector<uint64_t>{0, 2'880}));
  EXPECT_EQ(f.sent[1].packet, Bytes{3});
  EXPECT_EQ(f.p.time(), 3'840u);
  EXPECT_EQ(PACKETS_SENT.load() - before, 2u);
}

TEST(Packetizer, OpusPacketsDecodeToTheSound) {
  auto enc = make_opus_encoder();
  ASSERT_TRUE(enc) << enc.error();
  std::vector<Bytes> packets;
  Packetizer p(std::move(*enc), [&](Bytes b, uint64_t) { packets.push_back(std::move(b)); });
  std::vector<float> tone(PACKET_SAMPLES * 10);
  // Each frame gets the same tone_sample value on both channels.
  for (size_t i = 0; i < tone.size() / 2; ++i) tone[2 * i] = tone[2 * i + 1] = tone_sample(i);
  p.push(tone);
  ASSERT_EQ(packets.size(), 10u);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48'000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  double energy = 0;
  std::vector<float> pcm(2 * 5'760);
  for (const auto& b : packets) {
    ASSERT_LE(b.size(), 4'000u);
    // Each packet must decode to exactly 960 frames.
    const int n = opus_decode_float(dec, b.data(), static_cast<opus_int32>(b.size()), pcm.data(), 5'760, 0);
    ASSERT_EQ(n, 960);
    for (int i = 0; i < 2 * n; ++i) energy += pcm[i] * pcm[i];
  }
  opus_decoder_destroy(dec);
  // 150 ms of a 0.2 sine among 200 ms: mean square about 0.02 * 0.75 on each channel.
  EXPECT_NEAR(energy / static_cast<double>(tone.size()), 0.015, 0.005);
}

}  // namespace
}  // namespace tav_engine::audio
