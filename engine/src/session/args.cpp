/*
 * Builds an attempt's default arguments and computes deadlines that saturate instead of
 * overflowing.
 */
#include "tav_engine/session/args.h"

#include "tav_engine/common/text.h"

namespace tav_engine {

Instant deadline_after(Instant start, uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - start).count();
  // room counts the whole seconds left before Instant::max; a span that fills it gives max.
  if (room <= 0 || secs >= static_cast<uint64_t>(room)) return Instant::max();
  return start + std::chrono::seconds(secs);
}

uint64_t deadline_after_us(uint64_t start_us, uint64_t secs) {
  // E.g. start_us = UINT64_MAX - 1'999'999 leaves room for 1 s, so secs = 2 returns UINT64_MAX.
  if (secs > (UINT64_MAX - start_us) / 1'000'000u) return UINT64_MAX;
  return start_us + secs * 1'000'000u;
}

const char* cc_name(Cc cc) {
  switch (cc) {
    case Cc::Own:
      return "Own";
    case Cc::Stack:
      return "Stack";
    case Cc::Off:
      return "Off";
  }
  return "Own";
}

Args base_args(bool operator_role) {
  Args a;
  a.server = common::env_text("TAV_SERVER").value_or(BUILTIN_SERVER);
  a.no_turn = common::env_text("TAV_NO_TURN").has_value();
  a.operator_role = operator_role;
  a.time_limit = operator_role ? 20 : 300;
  return a;
}

}  // namespace tav_engine
