#pragma once
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tav_engine/common/bytes.h"

namespace tav_engine::clipboard {

// Clipboard content crossing between the watcher and the session.
struct Clip {
  struct Text {
    std::string text;
  };
  struct Image {
    Bytes png;
  };
  struct Files {
    std::vector<std::filesystem::path> paths;
  };
  std::variant<Text, Image, Files> v;
};

}  // namespace tav_engine::clipboard
