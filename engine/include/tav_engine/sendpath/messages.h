#pragma once
// The rate-control messages of the "meta" channel: receiver feedback (tag 4, 25 bytes) and the
// acknowledgement of a decoded frame (tag 5, 9 bytes). Integers big-endian.
#include <cstdint>
#include <optional>
#include <span>

#include "tav_engine/common/bytes.h"

namespace tav_engine {

// What the operator measured over its last 100 ms.
struct FeedbackValues {
  uint64_t delay_us = 0;   // queue delay
  uint64_t recv_rate = 0;  // bit/s
  uint64_t loss_ppm = 0;
  bool operator==(const FeedbackValues&) const = default;
};

Bytes feedback_msg(const FeedbackValues& v);
// The values of a whole tag-4 message; nothing when the length or the tag is not that of one.
std::optional<FeedbackValues> parse_feedback(std::span<const uint8_t> msg);

Bytes decoded_ack_msg(uint64_t extra);

}  // namespace tav_engine
