#pragma once
// System sound between the peers: Opus at 48 kHz, stereo, 20 ms packets.
//
// Host: `start_capture` records what the default output device plays (or generates the test
// tone), and hands each packet with its 48 kHz time stamp to the sink, on the audio library's
// thread or the tone thread. Operator: `Player` decodes pushed packets on its own thread and plays
// them on the default output device through the jitter ring.
#include <functional>
#include <memory>

#include "tav_engine/audio/device.h"
#include "tav_engine/audio/packetizer.h"
#include "tav_engine/chan.h"
#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::audio {

using DeviceSource = std::function<std::unique_ptr<AudioDevice>()>;

// Running capture; dropping it stops the stream, or ends the tone thread after its current block.
class Capture {
 public:
  struct Impl;
  explicit Capture(std::unique_ptr<Impl> impl);
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

 private:
  std::unique_ptr<Impl> impl_;
};

// `tone` replaces the loopback capture with the test tone.
Result<Capture> start_capture(bool tone, SoundSink sink, const DeviceSource& device = default_output);

// Plays received Opus packets on the output device. Dropping the player ends playback and joins
// its thread.
class Player {
 public:
  // Never fails: the playback thread reports its own failures on standard error.
  static Player start(DeviceSource device = default_output);
  Player(Player&&) noexcept;
  Player& operator=(Player&&) noexcept;
  ~Player();

  // Queues one packet; false when the playback thread has ended (the packet is dropped).
  bool push(Bytes packet);

 private:
  struct Impl;
  explicit Player(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body of the playback thread; ends without error when every sender is gone.
Result<void> play_loop(Receiver<Bytes> rx, const DeviceSource& device = default_output);

}  // namespace tav_engine::audio
