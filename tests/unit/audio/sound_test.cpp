/*
 * Exercises audio capture and playback against a fake device whose stream callbacks the test calls
 * directly. Each call to a fake() source builds a new FakeDevice, but all of them share one Hooks
 * record. Opening a stream stores its capture or playback callback there and counts it; destroying
 * the stream clears the callback and uncounts it. The tests check that each device failure gives
 * the matching error on both sides, then drive a generated tone, a loopback capture into stamped
 * packets, and those packets through a Player into the playback callback. eventually polls for
 * conditions set by other threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "support/pulse.h"
#include "tav_engine/audio/dsp.h"
#include "tav_engine/audio/sound.h"
#include "tav_engine/common/counters.h"

namespace tav_engine::audio {
namespace {

using namespace std::chrono_literals;

// What the fake device's streams expose to the test; shared because the player's thread owns
// the device while the test drives the callbacks.
struct Hooks {
  // Guards the callbacks and the counter, which the player's thread changes when it opens or drops
  // a stream.
  std::mutex mu;
  CaptureFn data;
  PlaybackFn fill;
  // Rises on each successful open and falls in each stream's destructor, so zero after a player is
  // dropped means its stream was destroyed.
  int open_streams = 0;
};

class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<Hooks> h) : h_(std::move(h)) {}
  // Clearing both callbacks here makes a destroyed stream visible to the test: a callback that is
  // null again means its stream is gone.
  ~FakeStream() override {
    std::lock_guard lock(h_->mu);
    h_->data = nullptr;
    h_->fill = nullptr;
    --h_->open_streams;
  }

 private:
  std::shared_ptr<Hooks> h_;
};

class FakeDevice final : public AudioDevice {
 public:
  // default_config reports config whether it holds a value or an error; a non-empty open_error
  // makes both open calls fail with that text before any hook is stored or counted.
  FakeDevice(Result<DeviceConfig> config, std::string open_error, std::shared_ptr<Hooks> hooks)
      : config_(std::move(config)), open_error_(std::move(open_error)), hooks_(std::move(hooks)) {}
  std::string name() override { return "проба"; }
  Result<DeviceConfig> default_config() override { return config_; }
  // Stores the capture callback so the test can feed samples through it as if the device delivered
  // them.
  Result<std::unique_ptr<Stream>> open_loopback(const DeviceConfig&, CaptureFn data, ErrorFn) override {
    if (!open_error_.empty()) return fail(open_error_);
    std::lock_guard lock(hooks_->mu);
    hooks_->data = std::move(data);
    ++hooks_->open_streams;
    return std::make_unique<FakeStream>(hooks_);
  }
  // Stores the playback callback so the test can ask for output as the device would.
  Result<std::unique_ptr<Stream>> open_playback(const DeviceConfig&, PlaybackFn fill, ErrorFn) override {
    if (!open_error_.empty()) return fail(open_error_);
    std::lock_guard lock(hooks_->mu);
    hooks_->fill = std::move(fill);
    ++hooks_->open_streams;
    return std::make_unique<FakeStream>(hooks_);
  }

 private:
  Result<DeviceConfig> config_;
  std::string open_error_;
  std::shared_ptr<Hooks> hooks_;
};

// The fourth field is the format's name: "float32le" for F32 and "s16le" for anything else.
DeviceConfig config(uint32_t rate, uint16_t channels, SampleFormat format) {
  return {rate, channels, format, format == SampleFormat::F32 ? "float32le" : "s16le"};
}

// The lambda copies hooks, cfg and open_error, so each call gives a fresh device over the same
// Hooks; the failure table needs this because one source serves both capture and playback.
DeviceSource fake(std::shared_ptr<Hooks> hooks, Result<DeviceConfig> cfg, std::string open_error = "") {
  return [=] { return std::make_unique<FakeDevice>(cfg, open_error, hooks); };
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Sound, DeviceFailuresOnBothSides) {
  struct Case {
    const char* name;
    DeviceSource device;
    std::string capture_error;
    std::string playback_error;
  };
  auto hooks = std::make_shared<Hooks>();
  // Only the refused stream gives different texts for the two sides, which shows which open
  // failed. The 400 Hz rate is 0.4 frames per millisecond, not a whole number.
  const std::vector<Case> cases = {
      {"no device", [] { return std::unique_ptr<AudioDevice>(); }, "нет устройства вывода звука",
       "нет устройства вывода звука"},
      {"unreadable configuration", fake(hooks, fail("нет ответа")), "формат звука: нет ответа",
       "формат звука: нет ответа"},
      {"24-bit samples", fake(hooks, DeviceConfig{48'000, 2, SampleFormat::Other, "s24le"}),
       "формат звука s24le не поддержан", "формат звука s24le не поддержан"},
      {"rate without a whole millisecond", fake(hooks, config(400, 2, SampleFormat::F32)),
       "частота звука 400 Гц не поддержана", "частота звука 400 Гц не поддержана"},
      {"stream refused", fake(hooks, config(48'000, 2, SampleFormat::F32), "занято"), "захват звука: занято",
       "вывод звука: занято"},
  };
  for (const auto& c : cases) {
    // With false the capture reads from the given device source; the tone test below passes true
    // and no source.
    auto cap = start_capture(
        false, [](Bytes, uint64_t) {}, c.device);
    ASSERT_FALSE(cap) << c.name;
    EXPECT_EQ(cap.error(), c.capture_error) << c.name;
    auto [tx, rx] = make_chan<Bytes>();
    // play_loop takes the receiving end; nothing is ever sent, so its failure has to come from the
    // device.
    auto played = play_loop(std::move(rx), c.device);
    ASSERT_FALSE(played) << c.name;
    EXPECT_EQ(played.error(), c.playback_error) << c.name;
  }
}

TEST(Sound, DeadPlaybackThreadRefusesPackets) {
  // The thread fails at once; from then on every push is refused instead of queued.
  auto player = Player::start([] { return std::unique_ptr<AudioDevice>(); });
  // The thread fails asynchronously, so the first refusal may come only after a few accepted
  // pushes.
  EXPECT_TRUE(eventually([&] { return !player.push(Bytes(100, 1)); }));
  for (int i = 0; i < 1'000; ++i) ASSERT_FALSE(player.push(Bytes(100, 1)));
}

TEST(Sound, ToneIsPacketisedAndStopsWithTheHandle) {
  struct Got {
    std::mutex mu;
    std::vector<uint64_t> stamps;
  };
  auto got = std::make_shared<Got>();
  // true with no device source produces a generated tone rather than a device capture.
  auto cap = start_capture(true, [got](Bytes b, uint64_t ts) {
    EXPECT_FALSE(b.empty());
    std::lock_guard lock(got->mu);
    got->stamps.push_back(ts);
  });
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(got->mu);
    return got->stamps.size() >= 5;
  }));
  { Capture stop = std::move(*cap); }  // dropping the capture joins the tone thread
  std::lock_guard lock(got->mu);
  const size_t n = got->stamps.size();
  // Stamps start at 0 and rise by exactly 960 per packet with no gaps, e.g. 0, 960, 1920 for the
  // first three.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(got->stamps[i], 960 * i);
  // After the handle is gone, no further packet may arrive, so the count must still be n.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(got->stamps.size(), n);
}

// Interleaved s16 mono 1 kHz at 44.1 kHz, as a loopback stream would deliver it.
std::vector<int16_t> s16_tone(size_t first, size_t frames) {
  std::vector<int16_t> v;
  for (size_t i = first; i < first + frames; ++i) {
    v.push_back(
        static_cast<int16_t>(std::lround(8'000 * std::sin(2 * std::numbers::pi * 1'000.0 * i / 44'100.0))));
  }
  return v;
}

TEST(Sound, LoopbackToPlaybackThroughTheFakeDevice) {
  // Host: a 44.1 kHz mono s16 device; one second of 1 kHz in 10 ms blocks.
  auto host = std::make_shared<Hooks>();
  std::vector<std::pair<Bytes, uint64_t>> packets;
  auto cap = start_capture(
      false, [&](Bytes b, uint64_t ts) { packets.emplace_back(std::move(b), ts); },
      fake(host, config(44'100, 1, SampleFormat::S16)));
  ASSERT_TRUE(cap) << cap.error();
  // 100 blocks of 441 frames cover frames 0 to 44,099: one second at 44.1 kHz, in 10 ms blocks.
  for (size_t first = 0; first < 44'100; first += 441) {
    auto block = s16_tone(first, 441);
    // Called on the test thread; packets are checked right after the loop, so the capture must
    // emit them from inside these calls.
    host->data(std::span<const int16_t>(block));
  }
  ASSERT_GE(packets.size(), 49u);
  // The stamps step by 960 per packet, the same spacing as the tone, even though the input runs at
  // 44.1 kHz.
  for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].second, 960 * i);

  // Operator: a 48 kHz stereo float device; the packets go through the player and its ring.
  auto op = std::make_shared<Hooks>();
  // The counter is process-wide, so only its increase during this test is compared.
  const uint64_t played_before = PACKETS_PLAYED.load();
  {
    auto player = Player::start(fake(op, config(48'000, 2, SampleFormat::F32)));
    // The player's thread opens its stream asynchronously; pushing starts only once the fill
    // callback is in place.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(op->mu);
      return op->fill != nullptr;
    }));
    for (auto& [b, ts] : packets) ASSERT_TRUE(player.push(b));
    player.push(Bytes{});  // not an Opus packet: ignored
    // The target is the number of real packets, so the empty packet is not expected to add to the
    // counter.
    ASSERT_TRUE(eventually([&] { return PACKETS_PLAYED.load() - played_before == packets.size(); }));
    // The ring holds at most its drop level; the newest sound is the steady tone.
    std::vector<float> out(2 * 2'400);  // 50 ms; the ring holds at least 60 ms
    {
      std::lock_guard lock(op->mu);
      // Called under the mutex so the player's thread cannot destroy the stream during the call.
      op->fill(std::span<float>(out));
    }
    std::vector<float> left;
    // Even indices hold the left channel of each interleaved pair.
    for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
    const double at_1k = tav_test::tone_power(left, 1'000, 48'000);
    EXPECT_GT(at_1k, 0.008);  // amplitude 8000/32768 ≈ 0.24 gives 0.015
    // Power at 3 kHz, the third harmonic, must stay under a hundredth of the 1 kHz power.
    EXPECT_LT(tav_test::tone_power(left, 3'000, 48'000), at_1k / 100);
  }
  // Dropping the player ended its thread and its stream.
  std::lock_guard lock(op->mu);
  // The player was dropped at the end of the block above.
  EXPECT_EQ(op->open_streams, 0);
}

}  // namespace
}  // namespace tav_engine::audio
