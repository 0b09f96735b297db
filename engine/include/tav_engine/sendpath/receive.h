#pragma once
// The operator's side of the video rate control: it measures how late the host's frames arrive
// and how fast they come, reports that every 100 ms, acknowledges decoded frames the host asked
// about and asks for keyframes when decoding breaks or when packets arrive but frames do not.
//
// Everything runs on the session thread except the decoded-picture list, which the decoder thread
// fills and which is read under its mutex. Methods return what the caller has to send.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "tav_engine/common/counters.h"
#include "tav_engine/sendpath/bounded_keys.h"
#include "tav_engine/sendpath/decoded_stats.h"
#include "tav_engine/sendpath/messages.h"
#include "tav_engine/session/protocol.h"
#include "tav_engine/win/decoder.h"

namespace tav_engine {

// One received video frame.
struct RxFrame {
  uint32_t key = 0;  // low 32 bits of the RTP time stamp
  uint64_t recv_us = 0;
  uint64_t size = 0;
  bool matched = false;  // its frame timing arrived and gave a delay sample
  int64_t sample = 0;    // receive time − the host's send estimate (clocks not aligned)
};

// A host frame's times as the host stated them (its own clock).
struct HostTiming {
  uint64_t capture_us = 0, encoded_us = 0, sent_us = 0;
};

// Sum of the decoder's error counters that call for a new keyframe.
inline uint64_t decoder_error_total() {
  return common::DEC_NO_SESSION.load() + common::DEC_FAILED.load();
}

class ReceiveState {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Per-frame records (timings, extras, keyframe and recovery keys) are kept for this many of the
  // newest frames; while "meta" is closed the decoded-picture list keeps this many records.
  static constexpr size_t KEEP_FRAMES = 32'768;
  static constexpr size_t KEEP_DECODED = 32'768;
  // Shown times are kept for this many of the newest pictures drawn.
  static constexpr size_t KEEP_SHOWN = 8'192;

  ReceiveState();

  // ---- what arrives ------------------------------------------------------------------------------
  // A received video frame; a keyframe answers an outstanding keyframe request.
  void on_video_frame(uint32_t key, uint64_t recv_us, uint64_t size, bool keyframe);
  // A frame-timing message of the host.
  void on_timing(const FrameTiming& t);

  // ---- the 100 ms tick ---------------------------------------------------------------------------
  // Whether the tick is due (never ran, or at least 100 ms since it last ran).
  bool tick_due(Instant now) const;
  // Decoder watch: when the decoder's error total rose, asks for a keyframe. True when the caller
  // must send a keyframe request (PLI) now. `can_request`: the video media is known and writable.
  bool check_decoder(uint64_t decoder_errors, Instant now, bool can_request);
  // The extras to acknowledge (one tag-5 message each) for pictures decoded since the last call.
  // The pictures taken go on to the session's latency figures. While "meta" is closed nothing is
  // acknowledged: the list keeps the newest KEEP_DECODED records for later, the older ones go on
  // to the figures unacknowledged.
  std::vector<uint64_t> ack_decoded(win::DecodedList& decoded, bool meta_open);
  // The viewer drew the picture of `key` at `at_us`.
  void on_shown(uint32_t key, uint64_t at_us);
  // Counts the decoded pictures that waited long enough for their frame's timing and shown time
  // (all of them with `all`, at the session's end). `offset`: the host's clock minus ours.
  void settle_decoded(uint64_t now_us, std::optional<int64_t> offset, bool all);
  // At the session's end: every record left in the list goes on to the figures, unacknowledged.
  void take_decoded(win::DecodedList& decoded);
  // The feedback to send (tag 4), nothing when there is nothing to report. Starts the tick's
  // period whatever it returns. `loss` is the stack's latest receive loss fraction.
  std::optional<FeedbackValues> feedback(Instant now, uint64_t now_us, bool meta_open,
                                         std::optional<float> loss);

  // ---- keyframe requests ------------------------------------------------------------------------
  // True when the caller must send a keyframe request (PLI) now: requests are spaced at least 1 s,
  // or 300 ms when a keyframe arrived after the last one.
  bool request_keyframe(Instant now, bool can_request);

  // ---- packets arrive, frames do not ---------------------------------------------------------------
  // On a link too narrow for the stream every frame can lose a packet: nothing completes, so the
  // feedback above (which measures whole frames) falls silent and the host never learns that it
  // sends too much. Once video packets have arrived for STALL_US without one whole frame, every
  // tick that sees more of them asks for a keyframe (within the usual spacing) and reports
  // congestion in place of the feedback that has nothing to measure.
  static constexpr uint64_t STALL_US = 1'000'000;
  struct Stall {
    bool keyframe = false;                 // send a keyframe request (PLI) now
    std::optional<FeedbackValues> report;  // write this feedback (tag 4) now
  };
  // Called on every tick with the stack's running count of video packets and their bytes. The
  // report gives the time frames have been missing as its queue delay and the rate at which
  // packets arrived over the last 500 ms as its receive rate; only while "meta" is open.
  Stall check_stall(Instant now, uint64_t now_us, uint64_t packets, uint64_t bytes, bool meta_open,
                    bool can_request, std::optional<float> loss);

  // ---- for the report -----------------------------------------------------------------------------
  const HostTiming* timing(uint32_t key) const { return timings_.find(key); }
  bool is_keyframe(uint32_t key) const { return keyframe_keys_.contains(key); }
  bool is_recovery(uint32_t key) const { return recovery_keys_.contains(key); }
  bool kf_answered() const { return kf_answered_; }
  const DecodedStats& decoded_stats() const { return decoded_stats_; }

  uint64_t feedback_sent = 0, feedback_congested = 0, kf_by_decoder = 0, acks_sent = 0, stalls = 0;

 private:
  std::deque<RxFrame> rx_;                            // the last second, in arrival order
  std::deque<std::pair<uint64_t, int64_t>> history_;  // (receive time, delay sample), last 10 s
  BoundedKeys<HostTiming> timings_;
  BoundedKeys<uint64_t> extras_;
  BoundedKeySet keyframe_keys_, recovery_keys_;
  BoundedKeys<uint64_t> shown_;
  DecodedStats decoded_stats_;
  std::optional<Instant> last_tick_;
  std::optional<Instant> kf_requested_at_;
  bool kf_answered_ = true;
  uint64_t decoder_errors_seen_ = 0;
  // Packets without frames: the stack's counts at the last tick, the bytes that arrived per tick
  // over the last 500 ms, since when packets have come without a whole frame, when the last
  // packets came (all µs).
  uint64_t packets_seen_ = 0, bytes_seen_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> arrivals_;
  std::optional<uint64_t> waiting_since_, last_arrival_;
};

}  // namespace tav_engine
