#pragma once
// Operations that can fail return their value or an error text that travels up unchanged
// and is shown to the user as it is (the engine's names for the base library's).
#include "tav_base/result.h"

namespace tav_engine {

using tav_base::fail;
using tav_base::Result;

}  // namespace tav_engine
