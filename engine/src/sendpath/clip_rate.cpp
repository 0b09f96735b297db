#include "tav_engine/sendpath/clip_rate.h"

#include <algorithm>

namespace tav_engine {

bool ClipRate::cut(Instant now) {
  if (cut_at && now - *cut_at < std::chrono::seconds(1)) return false;
  cut_at = now;
  rate = std::max(0.5 * rate, FLOOR);
  rate_at = now;
  return true;
}

}  // namespace tav_engine
