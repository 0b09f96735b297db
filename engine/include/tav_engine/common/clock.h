#pragma once
#include <cstdint>

namespace tav_engine::common {

// Monotonic time in microseconds. Its origin is the system's monotonic clock, shared by every
// thread, so readings taken on different threads compare directly.
uint64_t now_us();

}  // namespace tav_engine::common
