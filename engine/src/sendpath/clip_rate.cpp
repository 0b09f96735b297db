/*
 * Throttles a side stream's rate. cut halves the rate on congestion, at most once a second and
 * never below FLOOR. turn decides, for each send chance, whether to go and with what rate and
 * buffer limit. Once a second, turn grows the rate by 1.4 times, up to CEILING.
 */
#include "tav_engine/sendpath/clip_rate.h"

#include <algorithm>

#include "sat.h"

using tav_engine::sendpath_detail::sat_u64;

namespace tav_engine {

using namespace std::chrono_literals;

bool ClipRate::cut(Instant now) {
  if (cut_at && now - *cut_at < std::chrono::seconds(1)) return false;
  cut_at = now;
  rate = std::max(0.5 * rate, FLOOR);
  rate_at = now;
  return true;
}

ClipRate::Turn ClipRate::turn(Instant now, bool protect_video, double drain_ms, double pacer_bps, bool host) {
  Turn t;
  if (cut_at && std::chrono::duration_cast<std::chrono::seconds>(now - *cut_at).count() < 3) {
    t.wait_until = now + 20ms;
    return t;
  }
  if (protect_video) {
    if (drain_ms > 15) {
      t.wait_until = now + 20ms;
      return t;
    }
    // pacer_bps * 0.125 turns bits into bytes, and a third of that caps the rate while video is
    // protected: 3,000,000 gives 125,000.
    t.rate = std::min(rate, pacer_bps * 0.125 / 3);
    t.buffer_limit = 16'384;
  } else {
    t.rate = rate;
    // The buffer limit is 10% of the rate, clamped between 16,384 and 131,072 for the host or
    // 32,768 otherwise: a rate of 500,000 gives 50,000 on the host and 32,768 elsewhere.
    t.buffer_limit = std::clamp<uint64_t>(sat_u64(0.1 * rate), 16'384, host ? 131'072 : 32'768);
  }
  if (now - rate_at >= 1s) {
    rate = std::min(rate * 1.4, CEILING);
    rate_at = now;
  }
  t.go = true;
  return t;
}

}  // namespace tav_engine
