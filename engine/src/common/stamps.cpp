#include "tav_engine/common/stamps.h"

namespace tav_engine::common {

// Weak, so that a benchmark's recorder replaces it at link time; the program records nothing.
[[gnu::weak]] void stamp(Stamp, uint64_t, uint64_t) {}

}  // namespace tav_engine::common
