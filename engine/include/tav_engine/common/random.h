#pragma once
// Cryptographically secure random numbers from the operating system (getrandom).
#include "tav_base/random.h"

namespace tav_engine::common {

using tav_base::random_fill;
using tav_base::random_range;

}  // namespace tav_engine::common
