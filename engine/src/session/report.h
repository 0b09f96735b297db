#pragma once
// The Markdown report of an attempt whose loop ended, built from what the attempt counted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/common/media.h"
#include "tav_engine/sendpath/rate_control.h"
#include "tav_engine/sendpath/receive.h"
#include "tav_engine/session/args.h"

namespace tav_engine {

// The process-wide counters a report shows. They count for the whole process, so a report shows
// what changed between its session's start and end.
struct ProcessCounters {
  uint64_t moves = 0, moves_cursor_hidden = 0;
  uint64_t audio_sent = 0, audio_played = 0, underruns = 0, dropped_ms = 0;
  uint64_t dec_submit_err = 0, dec_failed = 0, dec_dropped = 0, dec_no_session = 0;

  static ProcessCounters now();
  // What was counted since `start` was taken.
  ProcessCounters since(const ProcessCounters& start) const;
};

struct ReportFacts {
  bool is_operator = false;
  bool connected = false;
  std::optional<std::string> reason;
  uint64_t inputs_received = 0;
  // Host.
  const HostStats* stats = nullptr;
  uint64_t kf_requests = 0, kf_requests_ignored = 0, acks_received = 0, paced_datagrams = 0;
  double pacer_peak_ms = 0;
  bool audio_running = false;
  Cc cc = Cc::Own;
  // Operator.
  const ReceiveState* recv = nullptr;
  std::string peer_encoder;
  uint64_t audio_received = 0, bytes_relayed = 0, bytes_direct = 0, frames_received = 0, bytes_received = 0;
  uint64_t rx_nacks = 0, rx_plis = 0, frame_gaps = 0, loss_dropped = 0;
  std::optional<std::pair<int64_t, uint64_t>> clock_offset;  // (peer − own clock µs, its rtt µs)
  std::optional<double> rx_rtt_ms;
  std::optional<float> rx_loss;
  std::optional<uint64_t> bottleneck_dropped;
};

struct ReportInput {
  const Args& args;
  ReportFacts f;
  std::vector<std::string> candidates;
  std::string relay_text;
  double session_s = 0;
  uint64_t skipped = 0;
  std::string encoder_name;
  uint64_t decoder_errors = 0;
  ProcessCounters counters;     // this session's share of the process-wide counters
  uint64_t pictures_shown = 0;  // by the viewer window
};

std::string build_report(const ReportInput& in);

}  // namespace tav_engine
