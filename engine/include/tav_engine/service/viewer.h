#pragma once
// Control of the one viewer window of the process; without a window only the flags are kept.

namespace tav_engine::service {

void viewer_focus();
void viewer_set_native(bool on);
void viewer_set_fullscreen(bool on);

}  // namespace tav_engine::service
