/*
 * Builds and parses control messages as a type byte followed by big-endian 8-byte fields. Feedback
 * is 25 bytes (delay, receive rate, loss), and parsing rejects any other length or type.
 */
#include "tav_engine/sendpath/messages.h"

namespace tav_engine {

namespace {
constexpr uint8_t FEEDBACK = 4;
constexpr uint8_t DECODED_ACK = 5;
}  // namespace

Bytes feedback_msg(const FeedbackValues& v) {
  Bytes out{FEEDBACK};
  out.reserve(25);
  put_be(out, v.delay_us, 8);
  put_be(out, v.recv_rate, 8);
  put_be(out, v.loss_ppm, 8);
  return out;
}

std::optional<FeedbackValues> parse_feedback(std::span<const uint8_t> msg) {
  if (msg.size() != 25 || msg[0] != FEEDBACK) return std::nullopt;
  return FeedbackValues{get_be(&msg[1], 8), get_be(&msg[9], 8), get_be(&msg[17], 8)};
}

Bytes decoded_ack_msg(uint64_t extra) {
  Bytes out{DECODED_ACK};
  put_be(out, extra, 8);
  return out;
}

}  // namespace tav_engine
