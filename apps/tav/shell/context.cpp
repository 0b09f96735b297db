#include "shell/context.h"

#include <algorithm>
#include <cstdlib>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/icon.h"

namespace tav::shell {
namespace {

// $<xdg_var> when it is an absolute path, else $HOME/<fallback>; empty when neither is known.
std::filesystem::path xdg_dir(const char* xdg_var, const char* fallback) {
  if (const char* v = std::getenv(xdg_var); v && v[0] == '/') return v;
  if (const char* home = std::getenv("HOME"); home && home[0]) return std::filesystem::path(home) / fallback;
  return {};
}

}  // namespace

bool is_page_window(std::string_view label) {
  return std::ranges::find(kWindowLabels, label) != std::end(kWindowLabels);
}

tav_engine::Result<Context> build_context() {
  const auto& table = embedded::assets();
  if (std::ranges::none_of(table, [](const auto& a) { return a.key == "/index.html"; }))
    return tav_engine::fail("в программе нет главной страницы");
  Context c;
  c.page_script = std::string(embedded::page_script());
  for (int size : {32, 256}) c.window_icons.push_back({size, draw_icon(size)});
  if (auto data = xdg_dir("XDG_DATA_HOME", ".local/share"); !data.empty()) c.profile = data / kIdentifier;
  if (auto cache = xdg_dir("XDG_CACHE_HOME", ".cache"); !cache.empty()) c.cache = cache / kIdentifier;
  return c;
}

}  // namespace tav::shell
