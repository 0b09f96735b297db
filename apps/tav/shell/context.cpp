#include "shell/context.h"

#include <algorithm>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/icon.h"
#include "tav_engine/service/data.h"

namespace tav::shell {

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
  // The web view's storage and cache are named here: left to the web view, they would follow GLib's
  // folders, which take a relative variable as it is.
  using tav_engine::service::xdg_home;
  if (auto data = xdg_home("XDG_DATA_HOME", ".local/share"); !data.empty()) c.profile = data / kIdentifier;
  if (auto cache = xdg_home("XDG_CACHE_HOME", ".cache"); !cache.empty()) c.cache = cache / kIdentifier;
  return c;
}

}  // namespace tav::shell
