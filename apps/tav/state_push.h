#pragma once
// The main page hears of changes to its state record instead of asking for it over and over: the
// record is computed here every few seconds, off the event loop, and sent to the pages as the page
// event "state" only when it differs from the one they were last given. An idle window is never
// woken, while a pass file placed or mended, a code renewed or a recent list changed still shows
// within the period.
#include <chrono>

#include "app_state.h"

namespace tav {

inline constexpr std::chrono::milliseconds kStatePeriod{3000};

// Remembers `record` as what the pages were last given (the answer to the command `state`).
void state_given(App& app, const Json& record);

// Computes the record and sends "state" with it when it differs from what was last given; true
// when it was sent.
bool push_state_if_changed(App& app);

// Starts the thread that does so every kStatePeriod for the life of the application.
void start_state_push(App& app);

}  // namespace tav
