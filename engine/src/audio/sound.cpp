/*
 * Carries audio both ways through Opus. Capture takes the device's loopback output, or a generated
 * tone, turns it into stereo float at OPUS_RATE and pushes it into a Packetizer built from the
 * encoder and the sink. Playback decodes received packets on its own thread, resamples them to the
 * device rate and adds them to a Ring that the device callback drains. The Packetizer sits behind
 * a mutex because the tone thread or the stream callback pushes into it. Player owns the sender of
 * a channel whose receiver the playback thread reads until no sender is left.
 */
#include "tav_engine/audio/sound.h"

#include <opus/opus.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include "tav_engine/audio/dsp.h"
#include "tav_engine/audio/ring.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"

namespace tav_engine::audio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MAX_DECODED_FRAMES = 5760;  // 120 ms, the longest Opus packet
// Ring computes samples per millisecond as rate / 500, which is zero below 500 Hz, and Ring
// divides by that value.
constexpr uint32_t MIN_RATE = 500;           // below this a millisecond holds no whole sample pair

struct SharedPacketizer {
  explicit SharedPacketizer(Packetizer packetizer) : p(std::move(packetizer)) {}
  std::mutex mu;
  Packetizer p;
};

// Checks what both directions need of the device; the error texts are the same on both sides.
Result<DeviceConfig> usable_config(AudioDevice& dev) {
  auto cfg = dev.default_config();
  if (!cfg) return fail(fmt::format("формат звука: {}", cfg.error()));
  if (cfg->format == SampleFormat::Other)
    return fail(fmt::format("формат звука {} не поддержан", cfg->format_name));
  if (cfg->rate < MIN_RATE || cfg->channels == 0) {
    return fail(fmt::format("частота звука {} Гц не поддержана", cfg->rate));
  }
  return cfg;
}

void tone_loop(std::stop_token stop, std::shared_ptr<SharedPacketizer> pk) {
  const auto start = Clock::now();
  // e counts the frames generated since start. Each wake is scheduled from start rather than from
  // the last wake, so sleep overshoots do not add up.
  uint64_t e = 0;
  if (stop.stop_requested()) return;
  std::vector<float> block(PACKET_SAMPLES);
  for (;;) {
    // The same tone sample goes on both channels of each interleaved frame.
    for (size_t j = 0; j < PACKET_FRAMES; ++j) block[2 * j] = block[2 * j + 1] = tone_sample(e + j);
    {
      std::lock_guard lock(pk->mu);
      pk->p.push(block);
    }
    e += PACKET_FRAMES;
    std::this_thread::sleep_until(start + std::chrono::microseconds(e * 1'000'000 / OPUS_RATE));
    if (stop.stop_requested()) return;
  }
}

// Stream callback state of the loopback capture; reused scratch lists keep their capacity.
struct CaptureWork {
  unsigned channels;
  Resampler resampler;
  std::shared_ptr<SharedPacketizer> pk;
  std::vector<float> converted, stereo, resampled;

  void operator()(InBlock block) {
    std::span<const float> in;
    // 16-bit input is scaled by 1/32768 into -1..1; float input is used as it is.
    if (auto* s16 = std::get_if<std::span<const int16_t>>(&block)) {
      converted.clear();
      for (int16_t s : *s16) converted.push_back(static_cast<float>(s) / 32768.0f);
      in = converted;
    } else {
      in = std::get<std::span<const float>>(block);
    }
    stereo.clear();
    resampled.clear();
    to_stereo(in, channels, stereo);
    resampler.process(stereo, resampled);
    // The lock is held only for the push, after conversion and resampling.
    std::lock_guard lock(pk->mu);
    pk->p.push(resampled);
  }
};

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

struct Capture::Impl {
  // The loopback stream, or the tone thread (its destructor asks it to stop and joins it).
  std::variant<std::unique_ptr<Stream>, std::jthread> running;
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

Result<Capture> start_capture(bool tone, SoundSink sink, const DeviceSource& device) {
  auto encoder = make_opus_encoder();
  if (!encoder) return fail(encoder.error());
  auto pk = std::make_shared<SharedPacketizer>(Packetizer(std::move(*encoder), std::move(sink)));
  auto impl = std::make_unique<Capture::Impl>();
  if (tone) {
    // Tone mode opens no device.
    impl->running = std::jthread(tone_loop, pk);
    return Capture(std::move(impl));
  }
  auto dev = device();
  if (!dev) return fail("нет устройства вывода звука");
  auto cfg = usable_config(*dev);
  if (!cfg) return fail(cfg.error());
  // Capture gives the Resampler the device rate over OPUS_RATE; playback gives it the inverse.
  CaptureWork work{cfg->channels, Resampler(static_cast<double>(cfg->rate) / OPUS_RATE), pk, {}, {}, {}};
  auto stream = dev->open_loopback(*cfg, std::move(work),
                                   [](const std::string& e) { common::diagf("захват звука: {}", e); });
  if (!stream) return fail(fmt::format("захват звука: {}", stream.error()));
  common::diagf("звук: захват с «{}», {} Гц, {} кан.", dev->name(), cfg->rate, cfg->channels);
  impl->running = std::move(*stream);
  return Capture(std::move(impl));
}

Result<void> play_loop(Receiver<Bytes> rx, const DeviceSource& device) {
  auto dev = device();
  if (!dev) return fail("нет устройства вывода звука");
  auto cfg = usable_config(*dev);
  if (!cfg) return fail(cfg.error());
  auto ring = std::make_shared<Ring>(cfg->rate, Clock::now());
  const unsigned channels = cfg->channels;
  // The callback holds its own reference to the ring and reads the clock for each block, which
  // fill uses to stamp underruns.
  auto stream = dev->open_playback(
      *cfg, [ring, channels](OutBlock out) { ring->fill(out, channels, Clock::now()); },
      [](const std::string& e) { common::diagf("вывод звука: {}", e); });
  if (!stream) return fail(fmt::format("вывод звука: {}", stream.error()));
  common::diagf("звук: вывод на «{}», {} Гц, {} кан.", dev->name(), cfg->rate, cfg->channels);

  int err = OPUS_OK;
  // The decoder is stereo at OPUS_RATE, so each decoded frame is two interleaved floats and
  // decoded fits the longest packet.
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(opus_decoder_create(OPUS_RATE, 2, &err));
  if (err != OPUS_OK || !dec) return fail(fmt::format("Opus: {}", opus_strerror(err)));

  Resampler resampler(static_cast<double>(OPUS_RATE) / cfg->rate);
  std::vector<float> decoded(2 * MAX_DECODED_FRAMES);
  std::vector<float> resampled;
  // The loop runs until recv yields nothing. The stream, decoder and ring stay alive until this
  // returns.
  while (auto packet = rx.recv()) {
    // An empty packet is no Opus packet; the decoder would turn it into 120 ms of concealment.
    if (packet->empty()) continue;
    const int n = opus_decode_float(dec.get(), packet->data(), static_cast<opus_int32>(packet->size()),
                                    decoded.data(), static_cast<int>(MAX_DECODED_FRAMES), 0);
    // A packet that fails to decode is skipped rather than ending playback.
    if (n <= 0) continue;
    resampled.clear();
    resampler.process(std::span<const float>(decoded.data(), 2 * static_cast<size_t>(n)), resampled);
    PACKETS_PLAYED.fetch_add(1);
    ring->add(resampled, Clock::now());
  }
  return {};
}

struct Player::Impl {
  Sender<Bytes> tx;
  std::thread thread;
  ~Impl() {
    tx.reset();  // the playback thread ends once it sees no sender left
    // The join comes after the reset, so the thread can see the channel close and return.
    if (thread.joinable()) thread.join();
  }
};

Player::Player(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Player::Player(Player&&) noexcept = default;
Player& Player::operator=(Player&&) noexcept = default;
Player::~Player() = default;

Player Player::start(DeviceSource device) {
  auto [tx, rx] = make_chan<Bytes>();
  auto impl = std::make_unique<Impl>();
  impl->tx = std::move(tx);
  impl->thread = std::thread([rx = std::move(rx), device = std::move(device)]() mutable {
    // The receiver is gone once play_loop returns, so later pushes fail instead of piling up.
    if (auto r = play_loop(std::move(rx), device); !r) common::diagf("звук: {}", r.error());
  });
  return Player(std::move(impl));
}

bool Player::push(Bytes packet) {
  // Returns false for a moved-from Player, or once the playback thread has dropped its receiver.
  return impl_ && impl_->tx.send(std::move(packet));
}

}  // namespace tav_engine::audio
