#pragma once
// The host's own delay-based rate controller: turns the operator's reports, late frames and
// keyframe requests into the encoder's bit rate, its encode width and the pacing rate.
//
// Everything runs on the session thread. Methods take the current instant (the monotonic clock of
// timers) and, where they write the capture's cells, the current common::now_us; they never do I/O
// beyond the capture calls and return what the caller has to send.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tav_engine/common/media.h"
#include "tav_engine/sendpath/capture_control.h"
#include "tav_engine/sendpath/clip_rate.h"
#include "tav_engine/sendpath/messages.h"
#include "tav_engine/sendpath/pacer.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/protocol.h"

namespace tav_engine {

// Counters and logs of the host's video, read by the report.
struct HostStats {
  // Each log keeps its newest entries only, so a session of any length stays bounded.
  static constexpr size_t LOG_CAP = 4096;

  struct BitrateEntry {
    double seconds;  // since the session started
    uint64_t bitrate;
    std::string text;
  };
  struct KeyframeEntry {
    double seconds;
    bool recovery;  // a recovery frame rather than a keyframe
    uint64_t bytes;
  };

  uint64_t frames_sent = 0, keyframes_sent = 0, bytes_sent = 0, recovery_sent = 0;
  uint64_t congestion_acted = 0, congestion_ignored = 0, local_congestion = 0, width_changes = 0;
  std::deque<BitrateEntry> bitrate_log;
  std::deque<KeyframeEntry> keyframe_log;
  // The sizes of up to 4 frames after each keyframe-log entry (same index).
  std::deque<std::vector<uint64_t>> sizes_after;

  void log_bitrate(double seconds, uint64_t bitrate, std::string text);
  void log_keyframe(double seconds, bool recovery, uint64_t bytes);
};

struct RateConfig {
  Cc cc = Cc::Own;
  uint64_t max_bitrate = 6'000'000;
  uint64_t max_width = 1920;
  bool fixed_width = false;
};

// The controller's state, readable for the session (quiet time, width) and for tests.
struct RateState {
  using Instant = std::chrono::steady_clock::time_point;
  uint64_t target_bitrate = 0;
  uint64_t max_bitrate = 0;
  uint64_t applied_bitrate = 0;  // last value handed to the capture
  uint64_t logged_bitrate = 0;   // target at the last cut or at the last logged raise
  std::optional<Instant> last_decrease, last_increase;
  uint64_t max_width = 0;
  uint64_t width = 0;
  bool adaptive_width = false;
  std::optional<Instant> down_since;
  std::optional<Instant> last_width_change;
  std::chrono::milliseconds up_hold{4000};
  uint8_t quality = 0;
  uint32_t slow_sends = 0;
  std::optional<Instant> last_keyframe;   // last keyframe request of the operator acted on
  uint64_t estimate_bitrate = 3'000'000;  // mode Stack: last value taken from the stack's estimate
};

// What the controller acts on besides its own state.
struct HostLinks {
  Pacer& pacer;
  ClipRate& clip;
  CaptureControl* capture;  // null while no capture runs
};

class RateControl {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  RateControl(const RateConfig& cfg, Instant started_at);

  // ---- capture start and monitor switch ---------------------------------------------------------
  // The bit rate a new capture starts with (saturated to 32 bits).
  uint32_t capture_bitrate() const;
  // Notes a capture start attempt (successful or not) in the log; it counts as a width change time.
  void capture_started(Instant now);
  // Notes a switch to the monitor with this 0-based index.
  void monitor_switched(Instant now, unsigned index);

  // ---- send path, per frame ----------------------------------------------------------------------
  // Statistics of a frame about to be written to the video track.
  void frame_sent(const common::EncodedFrame& f, Instant now);
  // After the write and the drain: notices frames that waited too long on this side (two in a row
  // act as a congestion report) and returns the frame-timing message to write on "meta", whose
  // expected send time is now plus the pacer's drain estimate.
  FrameTiming after_write(const common::EncodedFrame& f, Instant now, uint64_t now_us, HostLinks links);
  // Before a frame event is handled: in quality mode 1 the capture pauses 33 ms after each frame.
  std::optional<uint64_t> frame_hold(uint64_t now_us) const;

  // ---- reports and requests of the operator ------------------------------------------------------
  void on_feedback(Instant now, uint64_t now_us, const FeedbackValues& fb, HostLinks links);

  enum class KeyframeOutcome { Ignored, NoCapture, Requested, RequestedAndCut };
  // A keyframe request of the operator (counted; too close or while the pacer is backed up it is
  // ignored). A repeat within 2 s means keyframes do not get through: the target is cut.
  KeyframeOutcome on_keyframe_request(Instant now, uint64_t now_us, HostLinks links);

  // The operator's quality mode; false when ignored (unknown or unchanged mode).
  bool set_quality(uint8_t mode, Instant now, CaptureControl* capture);

  // Mode Stack: the stack's egress estimate steers the encoder instead of this controller.
  void on_estimate(double estimate_bps, Instant now, CaptureControl* capture);

  const RateState& state() const { return s_; }
  Cc cc() const { return cc_; }

  HostStats stats;
  uint64_t kf_requests = 0, kf_requests_ignored = 0;

 private:
  void prune_sent(Instant now);
  uint64_t sent_rate(Instant now);
  void apply_target(bool congested, CaptureControl* capture);
  void width_rule(Instant now, uint64_t sent_rate, uint64_t recv_rate, CaptureControl& capture);
  bool change_width(uint64_t width, Instant now, CaptureControl& capture);
  void record_width(uint64_t width, std::pair<uint64_t, uint64_t> size, Instant now);
  double seconds(Instant now) const;

  Cc cc_;
  Instant started_at_;
  RateState s_;
  // Bytes of the frames written in the last 500 ms, with their running sum.
  std::deque<std::pair<Instant, uint64_t>> sent_window_;
  uint64_t sent_bytes_ = 0;
};

}  // namespace tav_engine
