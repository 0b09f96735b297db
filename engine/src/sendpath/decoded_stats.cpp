/*
 * Buffers decoded-frame records and splits each frame's latency into stages, each with its own
 * summary. next_due releases the oldest record in three cases: when forced, when more than
 * MAX_PENDING are queued, or once it is SETTLE_US old and either the offset is known or
 * OFFSET_WAIT_US more has passed. count then records its stage durations. The offset used first is
 * frozen, so shift_to later gives how far the final offset moved, to correct the stages
 * uses_offset names.
 */
#include "tav_engine/sendpath/decoded_stats.h"

#include "sat.h"
#include "tav_engine/sendpath/receive.h"

namespace tav_engine {

namespace {

// a − b of two clock readings, wrapping as the peer's values may.
int64_t diff(uint64_t a, uint64_t b) {
  return static_cast<int64_t>(a - b);
}

}  // namespace

void DecodedStats::add(const common::Decoded& d) {
  pending_.push_back(d);
}

std::optional<common::Decoded> DecodedStats::next_due(uint64_t now_us, bool offset_known, bool all) {
  if (pending_.empty()) return std::nullopt;
  const common::Decoded& d = pending_.front();
  const uint64_t age = sendpath_detail::sat_sub(now_us, d.decoded_us);
  const bool due = all || pending_.size() > MAX_PENDING ||
                   (age >= SETTLE_US && (offset_known || age >= SETTLE_US + OFFSET_WAIT_US));
  if (!due) return std::nullopt;
  common::Decoded out = d;
  pending_.pop_front();
  return out;
}

void DecodedStats::count(const common::Decoded& d, const HostTiming* t, bool key_or_recovery,
                         std::optional<uint64_t> shown, std::optional<int64_t> offset) {
  auto add = [&](Stage s, int64_t us) { stages_[static_cast<size_t>(s)].add(us); };
  add(Stage::Decode, diff(d.decoded_us, d.recv_us));
  if (!t) return;
  // The first frame with host timing fixes the offset for every later frame; a missing offset
  // counts as 0.
  if (!counted_offset_) counted_offset_ = offset.value_or(0);
  const uint64_t off = static_cast<uint64_t>(*counted_offset_);
  add(Stage::Encode, diff(t->encoded_us, t->capture_us));
  add(Stage::HostQueue, diff(t->sent_us, t->encoded_us));
  // recv_us is on this side's clock; adding the offset moves it onto the host's clock before
  // sent_us is subtracted.
  add(Stage::Network, diff(d.recv_us + off, t->sent_us));
  const int64_t total = diff(d.decoded_us + off, t->capture_us);
  add(Stage::Total, total);
  if (key_or_recovery) add(Stage::Recovery, total);
  if (shown) {
    add(Stage::WindowDelay, diff(*shown, d.decoded_us));
    add(Stage::WindowTotal, diff(*shown + off, t->capture_us));
  }
}

bool DecodedStats::uses_offset(Stage s) {
  return s == Stage::Network || s == Stage::Total || s == Stage::Recovery || s == Stage::WindowTotal;
}

int64_t DecodedStats::shift_to(std::optional<int64_t> final_offset) const {
  if (!counted_offset_) return 0;
  return diff(static_cast<uint64_t>(final_offset.value_or(0)), static_cast<uint64_t>(*counted_offset_));
}

}  // namespace tav_engine
