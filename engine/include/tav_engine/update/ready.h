#pragma once
// A verified, downloaded update waiting to be applied.
#include <filesystem>
#include <string>

namespace tav_engine::update {

struct Ready {
  std::string version;         // the manifest's version text
  std::string notes;           // release notes shown to the user
  std::filesystem::path path;  // the downloaded build in the data folder's "update" folder
  std::string sha256;          // lower-case hexadecimal digest of that file
};

}  // namespace tav_engine::update
