#pragma once
// The binary messages of the two data channels: one tag byte, then the payload; integers
// big-endian; every time stamp is the sender's common::now_us.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/common/bytes.h"
#include "tav_engine/common/media.h"
#include "tav_engine/session/ui_event.h"

namespace tav_engine {

enum class MsgTag : uint8_t {
  Ping = 1,
  Pong = 2,
  FrameTiming = 3,
  Feedback = 4,
  DecodedAck = 5,
  EncoderName = 6,
  Platform = 7,
  AccessCode = 9,
  Verdict = 10,
  OperatorHello = 11,
  HostHello = 12,
  KeepAlive = 13,
  InputMove = 20,
  InputButton = 21,
  InputWheel = 22,
  InputKey = 23,
  ClipText = 30,
  FileChunk = 32,
  FileCancel = 33,
  FileBegin = 34,
  FileRefuse = 35,
  Offer = 36,
  Request = 37,
  PullFailed = 38,
  ListRequest = 39,
  List = 40,
  Quality = 41,
  Monitors = 42,
  SelectMonitor = 43,
  FileResult = 44,
};

enum class Verdict : uint8_t { Approved = 1, WrongCode = 2, Refused = 3, NoAnswer = 4, PassRejected = 5 };

// The operator's end reason for a verdict other than Approved (unknown codes count as NoAnswer).
const char* operator_verdict_reason(uint8_t code);

// Whether a message of total length n (tag included) with this tag reaches the tag's own handler;
// messages that are not recognised fall through to the last dispatch stage.
bool recognised(uint8_t tag, size_t n);

Bytes make_msg(MsgTag tag, std::span<const uint8_t> payload = {});
Bytes ping_msg(uint64_t now_us);
// The reply to a 9-byte ping: the ping's payload unchanged, then the replier's now_us.
Bytes pong_msg(std::span<const uint8_t> ping, uint64_t now_us);

// Round-trip average and clock offset kept from the pongs.
class PingStats {
 public:
  struct Effect {
    bool cut_clip_rate = false;  // a transfer is running and this round trip is far above normal
    std::string line;            // diagnostic line to print, empty for none
  };
  // `pong` is the whole 17-byte message; `transfer_busy` tells whether outgoing transfers queue.
  Effect on_pong(std::span<const uint8_t> pong, uint64_t now_us, bool transfer_busy);

  std::optional<double> rtt_avg() const { return rtt_avg_; }
  // (peer clock − own clock in µs, round-trip time in µs of the sample it came from).
  std::optional<std::pair<int64_t, uint64_t>> clock_offset() const { return clock_offset_; }

 private:
  std::optional<double> rtt_avg_;
  std::optional<std::pair<int64_t, uint64_t>> clock_offset_;
};

// Tag 42's JSON for the monitor list and the index of the current monitor.
std::string monitors_json(const std::vector<common::MonitorInfo>& list, uint64_t current);
// Reads tag 42's payload leniently (at most 16 entries); nullopt when it is not JSON.
std::optional<UiEvent::Monitors> parse_monitors(std::span<const uint8_t> payload);

// Frame-timing message (tag 3) written by the host after every video frame.
struct FrameTiming {
  uint64_t rtp = 0, capture_us = 0, encoded_us = 0, expected_send_us = 0, extra = 0;
  bool recovery = false;
};
Bytes frame_timing_msg(const FrameTiming& t);
std::optional<FrameTiming> parse_frame_timing(std::span<const uint8_t> msg);

// mean, median, 95th percentile, maximum; all 0 for no values.
struct Summary {
  double mean = 0, median = 0, p95 = 0, max = 0;
};
Summary summarize(std::vector<double> values);

}  // namespace tav_engine
