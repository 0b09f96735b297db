#pragma once
// The host's screen capture for one session: a thread grabs the captured monitor as soon as the
// display reports drawing on it (pictures at most `fps` a second) and otherwise at a polling
// period, converts the changed rows to NV12 at the encode size, encodes and hands every access
// unit to the session's frame sink. The session steers it through `Flags` and the methods below.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tav_engine/common/media.h"
#include "tav_engine/result.h"
#include "tav_engine/win/grab.h"
#include "tav_engine/win/h264.h"

namespace tav_engine::win {

// Cells shared between the session and the capture side. Requests are taken by an atomic swap,
// so each is served exactly once.
struct Flags {
  std::atomic<bool> keyframe{false};          // the next encode must be a keyframe
  std::atomic<uint64_t> pending_bitrate{0};   // new target bit rate, 0 = none
  std::atomic<uint64_t> hold_until{0};        // pictures captured before this time wait
  std::atomic<uint64_t> skipped{0};           // pictures held back
  std::atomic<bool> held{false};              // a held picture waits for flush_skipped
  std::atomic<uint64_t> keyframe_at{0};       // time of the oldest unserved keyframe request, 0 = none
  std::atomic<bool> monitors_changed{false};  // the host's monitor list differs from the last one seen
};

using FrameSink = std::function<void(common::EncodedFrame)>;
using EncoderFactory =
    std::function<Result<Encoder>(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate, bool hardware)>;

// The encode size for a source size and a width limit: the width rounded down to even, the height
// in proportion, rounded to nearest and then down to even.
std::pair<uint64_t, uint64_t> encode_size(uint64_t source_w, uint64_t source_h, uint64_t width);

// The destination rows to convert after the source rows [r0, r1) of sh changed, for an encode
// height h (even): whole row pairs that cover every destination row those source rows reach.
std::pair<uint64_t, uint64_t> band_rows(uint64_t r0, uint64_t r1, uint64_t h, uint64_t sh);

// What the capture is built from; tests replace the clock, the grabber and the encoder.
struct CaptureParts {
  std::function<uint64_t()> now;
  // Waits until `now()` reaches the time given. Unset: the capture thread waits on the steady
  // clock, and `stop` ends the wait.
  std::function<void(uint64_t)> sleep_until;
  std::function<std::vector<Monitor>()> monitors;
  std::function<Result<std::pair<uint32_t, uint32_t>>()> screen_size;
  std::function<Result<std::unique_ptr<Grabber>>(uint32_t w, uint32_t h)> grabber;
  EncoderFactory encoder;
  bool thread = true;  // without it, the caller runs the capture thread's turns (run_turn, run_once)
  static CaptureParts platform();
};

class Capture {
 public:
  // Starts capturing the monitor `common::MONITOR` (the first one when out of range) at the
  // smaller of `width_limit` and `width`.
  static Result<std::unique_ptr<Capture>> start(uint64_t width_limit, uint64_t width, int32_t fps,
                                                uint32_t bitrate, FrameSink sink);
  static Result<std::unique_ptr<Capture>> start(uint64_t width_limit, uint64_t width, int32_t fps,
                                                uint32_t bitrate, FrameSink sink, CaptureParts parts);
  ~Capture();

  // Ends the capture thread; the capture encodes nothing afterwards.
  void stop();
  // Asks for a new encode width; returns the new encode size when the encoder was rebuilt.
  std::optional<std::pair<uint64_t, uint64_t>> set_width(uint64_t width);
  uint64_t source_width();
  std::string encoder_name();
  Flags& flags() { return *flags_; }

  // Called by the session loop on every turn.
  void flush_skipped();
  void refresh_keyframe();
  void polish();
  bool polish_pending();

  // One turn of the capture thread: waits for a reported change or the next polling period,
  // then grabs (for a capture started without thread). False once stopped.
  bool run_turn();
  // One grab of the capture thread without its wait (for a capture started without thread).
  void run_once() { grab_once(); }

 private:
  struct State;
  struct Shared;
  struct Worker;
  Capture() = default;
  Result<void> encode_staging(State& st, uint64_t t, bool keyframe);
  void on_frame(State& st, uint64_t t);
  void thread_main();
  bool grab_once();
  bool wait_until(uint64_t t);
  bool stopped();
  void check_monitors(uint64_t now);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Flags> flags_;
  std::unique_ptr<Worker> worker_;
  CaptureParts parts_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tav_engine::win
