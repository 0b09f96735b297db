#pragma once
// The data folder as the program finds it at start, before the host registers: this computer's ID
// and key, and the other files whose damage changes what the user or their peers see. Damaged
// files are moved aside (never overwritten); files that cannot be read are left alone.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav {

struct DataCheck {
  std::string id;  // this computer's ID; empty when it could not be read
  // Why the host must not register (its ID or key cannot be read or stored); shown as its status.
  std::optional<std::string> blocked;
  // Notices for the main window: {key, text}.
  std::vector<std::pair<std::string, std::string>> notices;
};

DataCheck check_data_folder();

}  // namespace tav
