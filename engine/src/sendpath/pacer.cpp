/*
 * Paces outgoing datagrams. queue appends a datagram and its bytes. pop_due releases the front one
 * once next_send_ is reached and schedules the next send from that datagram's size over the
 * effective rate. That rate is rate_, raised when needed so the queued bytes drain within
 * PACER_DRAIN_MS unless that is 0. Drain times, the slow-drain check and frame hold times all
 * derive from it. should_pace stays true while anything is queued or quiet_until lies ahead.
 */
#include "tav_engine/sendpath/pacer.h"

#include <algorithm>
#include <cmath>

#include "sat.h"

namespace tav_engine {

using namespace sendpath_detail;
using std::chrono::duration;
using std::chrono::nanoseconds;

double Pacer::effective_rate(uint64_t bytes) const {
  if constexpr (PACER_DRAIN_MS == 0) {
    return rate_;
  } else {
    double bits = static_cast<double>(bytes) * 8.0;
    return std::max(rate_, bits / (static_cast<double>(PACER_DRAIN_MS) / 1000.0));
  }
}

double Pacer::drain_ms() const {
  if (queued_bytes_ == 0) return 0;
  return static_cast<double>(queued_bytes_) * 8.0 / effective_rate(queued_bytes_) * 1000.0;
}

uint64_t Pacer::drain_us() const {
  if (queued_bytes_ == 0) return 0;
  return sat_u64(static_cast<double>(queued_bytes_) * 8.0 / effective_rate(queued_bytes_) * 1e6);
}

bool Pacer::draining_slowly() const {
  const double bits = static_cast<double>(queued_bytes_) * 8.0;
  // bits * 25 > rate means more than 40 ms to drain: at an effective 1,000,000 bit/s, 5,000 bytes
  // is not slow but 5,001 is.
  return queued_bytes_ != 0 && bits * 25.0 > effective_rate(queued_bytes_);
}

void Pacer::set_rate(double bps) {
  // Zero, negative, infinite and NaN rates are ignored, keeping the last good rate.
  if (std::isfinite(bps) && bps > 0) rate_ = bps;
}

bool Pacer::should_pace(Instant now) const {
  return (quiet_until && *quiet_until > now) || !queue_.empty();
}

void Pacer::queue(Bytes bytes, std::optional<tav_rtc::Addr> dest) {
  queued_bytes_ = sat_add(queued_bytes_, bytes.size());
  queue_.push_back({std::move(bytes), dest});
  ++paced_datagrams;
  peak_ms = std::max(peak_ms, drain_ms());
}

std::optional<PacedDatagram> Pacer::pop_due(Instant now) {
  if (queue_.empty() || next_send_ > now) return std::nullopt;
  PacedDatagram d = std::move(queue_.front());
  queue_.pop_front();
  uint64_t len = d.bytes.size();
  queued_bytes_ = sat_sub(queued_bytes_, len);
  // A pacer that fell behind (the loop slept) may catch up by at most 10 ms worth of sending.
  Instant base = std::max(next_send_, now - std::chrono::milliseconds(10));
  // Each datagram is charged 28 extra bytes. A 1,172-byte payload at 1,600,000 bit/s spaces sends
  // 6 ms apart.
  double seconds = static_cast<double>(len + 28) * 8.0 / effective_rate(queued_bytes_);
  next_send_ = base + std::chrono::duration_cast<nanoseconds>(duration<double>(seconds));
  return d;
}

std::optional<uint64_t> Pacer::hold_until(uint64_t now_us) const {
  if (!draining_slowly()) return std::nullopt;
  return sat_add(now_us, drain_us());
}

std::optional<nanoseconds> Pacer::next_send_in(Instant now) const {
  if (queue_.empty()) return std::nullopt;
  if (next_send_ <= now) return nanoseconds(0);
  return std::chrono::duration_cast<nanoseconds>(next_send_ - now);
}

}  // namespace tav_engine
