#pragma once
// The data folder as the program finds it at start, before the host registers: this computer's ID
// and key, and the other files whose damage changes what the user or their peers see. Damaged
// files are moved aside (never overwritten); files that cannot be read are left alone.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav {

struct DataCheck {
  std::string id;  // this computer's ID; empty when it could not be read
  // Why the host must not register (its ID or key cannot be read or stored); shown as its status.
  std::optional<std::string> blocked;
  // Where a damaged host key was moved; a new key replaced it.
  std::optional<std::filesystem::path> key_set_aside;
  // Notices for the main window: {key, text}.
  std::vector<std::pair<std::string, std::string>> notices;
};

DataCheck check_data_folder();

// The notice of a damaged host key, under the key "host-key": where the damaged key went and what
// the new key changes for the user's operators.
std::string key_replaced_notice(const std::filesystem::path& aside);

// The notice that the server reaches this computer under another ID than the one it had: both IDs,
// and that the earlier one is gone. Given under the key "host-key" after a replaced key, whose
// notice it takes the place of, else under "server-id".
std::string id_changed_notice(const std::string& before, const std::string& now,
                              const std::optional<std::filesystem::path>& key_set_aside);

}  // namespace tav
