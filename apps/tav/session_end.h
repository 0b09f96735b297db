#pragma once
// The end of a session as the user and the records see it: the session-end view, the journal
// record, the duration text and diagnostic lines ("diag.log").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "tav_engine/result.h"

namespace tav {

// Main window to the front and on top, then the page event "session-ended" {who, took}.
void show_session_end(App& app, const std::string& who, const std::string& took);

// Appends one record to the journal in the data folder. `took` empty: the session never started.
// `verified` (records of incoming sessions): whether the peer's name comes from a pass this computer
// checked; a record without it reads as unverified. Error: why the record was not saved.
tav_engine::Result<void> log_session(std::string_view dir, std::string_view peer,
                                     std::optional<bool> verified, std::string_view device,
                                     std::string_view id, const std::optional<std::string>& took,
                                     std::string_view result, uint32_t files_in, uint32_t files_out);

// "59 с", "1 мин 0 с", "25 ч 0 мин".
std::string took(uint64_t seconds);

// Whole seconds elapsed on the monotonic clock since `start`.
uint64_t seconds_since(Clock::time_point start);

// Unix time in whole seconds, 0 before 1970.
uint64_t unix_now();

// One line on standard error, and with a time stamp in "diag.log" when the data folder exists; a
// line the disk cannot take whole is left out of the file, which is never left empty.
void diag(std::string_view message);

}  // namespace tav
