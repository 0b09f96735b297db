// The day and the moment the store tests take for now: a fixed clock, so that pauses and forgotten
// IDs read back the same on any machine and any date.
#pragma once

#include <cstdint>

namespace tav_signal_test {

constexpr uint32_t kToday = 20'400;
constexpr int64_t kUnixNow = int64_t(kToday) * 86400 + 3600;

}  // namespace tav_signal_test
