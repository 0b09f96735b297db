#pragma once
// How the viewer window went, as its owner is told.

namespace tav_engine::viewer_win {

enum class WindowEnd {
  // Closed by the user or on request.
  Closed,
  // Taken away because its thread stopped turning its loop while it held the keyboard: the
  // operator had to have the keyboard back.
  Unresponsive,
};

}  // namespace tav_engine::viewer_win
