#pragma once
// The label each side shows the other: user, computer and system, e.g. "anna · desk · Linux".
#include <string>
#include <string_view>

namespace tav_engine::identity {

// This computer's label, built once per process by `build_device_label`.
std::string device_label();
// Builds the label from the environment now: USER (else USERNAME), COMPUTERNAME (else the host
// name) and the system's name, the non-empty ones joined by " · ", then cleaned.
std::string build_device_label();
// Drops the characters a name must not carry (common::unsafe_in_name: control and format
// characters, line and paragraph separators) and keeps the first 80 of the rest.
// Invalid UTF-8 sequences count as U+FFFD.
std::string clean_label(std::string_view text);

}  // namespace tav_engine::identity
