#pragma once
// What the shell runs from, fixed when the program is built: the identity, the main window, the
// page-interface script, the default window icons and where the web view keeps its profile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/result.h"
#include "tav_version.h"

namespace tav::shell {

inline constexpr std::string_view kProductName = "Tavro";
inline constexpr std::string_view kIdentifier = "com.tavro.app";
inline constexpr std::string_view kVersion = ::tav::kVersion;

// The four windows that may show our pages and use the page interface.
inline constexpr std::string_view kWindowLabels[] = {"main", "session", "transfer", "banner"};
bool is_page_window(std::string_view label);

struct Icon {
  int size = 0;
  std::vector<uint8_t> rgba;
};

struct Context {
  std::string page_script;
  std::vector<Icon> window_icons;  // 32 and 256 pixels; the X server gets those that fit, in this order
  // The web view's storage and cache; an empty profile (no home anywhere): kept in memory only.
  std::filesystem::path profile;
  std::filesystem::path cache;
};

// Fails when the program carries no main page.
tav_engine::Result<Context> build_context();

}  // namespace tav::shell
