#pragma once
// A narrow link emulated on the receiving side for trials: datagrams are released no faster than
// the given rate, and those that would wait more than 200 ms are dropped, as a router would.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "tav_engine/common/bytes.h"
#include "tav_rtc/addr.h"

namespace tav_engine {

class Bottleneck {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Datagram {
    Bytes bytes;
    tav_rtc::Addr source;
  };

  // A link of `rate` bit/s; nothing for a rate that is not positive and finite.
  static std::optional<Bottleneck> with_rate(double rate, Instant now);

  void push(Instant now, Bytes bytes, const tav_rtc::Addr& source);
  // The front datagram once its release time has come.
  std::optional<Datagram> pop_due(Instant now);
  // Time until the next release; nothing when empty.
  std::optional<std::chrono::nanoseconds> next_release_in(Instant now) const;
  uint64_t dropped() const { return dropped_; }

 private:
  Bottleneck(double rate, Instant now) : rate_(rate), next_free_(now) {}

  struct Queued {
    Instant release;
    Datagram d;
  };
  std::deque<Queued> queue_;
  double rate_;
  Instant next_free_;
  uint64_t dropped_ = 0;
};

}  // namespace tav_engine
