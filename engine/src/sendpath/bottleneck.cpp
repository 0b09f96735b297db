/*
 * Models a link of fixed bit rate: each pushed datagram gets a release time after the previous
 * one's, and pop_due hands them out in push order once due.
 */
#include "tav_engine/sendpath/bottleneck.h"

#include <cmath>

namespace tav_engine {

using namespace std::chrono_literals;

std::optional<Bottleneck> Bottleneck::with_rate(double rate, Instant now) {
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return Bottleneck(rate, now);
}

void Bottleneck::push(Instant now, Bytes bytes, const tav_rtc::Addr& source) {
  const Instant start = std::max(next_free_, now);
  // A datagram that would wait over 200 ms is dropped and counted, and takes no link time.
  if (start - now > 200ms) {
    ++dropped_;
    return;
  }
  // Example: a 1172-byte payload counts as 1200 bytes, 9600 bits; at rate 9,600,000 it holds the
  // link for 1 ms.
  const double seconds = static_cast<double>(bytes.size() + 28) * 8.0 / rate_;
  next_free_ =
      start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  queue_.push_back({next_free_, Datagram{std::move(bytes), source}});
}

std::optional<Bottleneck::Datagram> Bottleneck::pop_due(Instant now) {
  // Release times only grow, so the front is always the earliest due.
  if (queue_.empty() || queue_.front().release > now) return std::nullopt;
  Datagram d = std::move(queue_.front().d);
  queue_.pop_front();
  return d;
}

std::optional<std::chrono::nanoseconds> Bottleneck::next_release_in(Instant now) const {
  if (queue_.empty()) return std::nullopt;
  const Instant r = queue_.front().release;
  return r <= now ? std::chrono::nanoseconds(0)
                  : std::chrono::duration_cast<std::chrono::nanoseconds>(r - now);
}

}  // namespace tav_engine
