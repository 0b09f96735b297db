#pragma once
// The names of the UiEvent variants, for test programs that print or compare what the engine
// reported.
#include "tav_engine/session/ui_event.h"

namespace tav_test {

inline const char* ui_event_name(const tav_engine::UiEvent& e) {
  static const char* kNames[] = {"Ready",       "Incoming", "WrongCode", "Started",
                                 "Ended",       "Paused",   "Transfer",  "Monitors",
                                 "SpecialKeys", "Offer",    "OfferGone", "Reconnecting"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(e.v)>);
  return kNames[e.v.index()];
}

}  // namespace tav_test
