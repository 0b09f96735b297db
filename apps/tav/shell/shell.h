#pragma once
// What the application's handlers need of the window system: page events, windows by label,
// native dialogs, handing things to other programs and ending the process.
//
// The handlers (page commands, host and operator events, transfers, the update check) talk only to
// this interface, so that they can be tested against a recording stand-in; the WebKitGTK shell
// implements it. Every method may be called from any thread. Window requests are posted to the
// event loop and carried out later; their failures, and windows that do not exist, are ignored.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav_engine/common/json.h"
#include "tav_engine/result.h"

namespace tav {

using Json = tav_engine::common::Json;

// A window built at run time ("session", "transfer", "banner").
struct WindowSpec {
  std::string label;
  std::string page;  // an embedded page with its query, e.g. "banner.html?peer=...&device=..."
  std::string title;
  // Inner size in logical pixels at the usual text size; at a larger text scale the window grows
  // with it (its page is laid out at these sizes in its own pixels), within the work area.
  double width = 0;
  double height = 0;
  std::optional<double> x;  // position in logical pixels; none: centred
  std::optional<double> y;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the keyboard focus when created
  // A size its page asks for keeps the window's horizontal centre where it is, and the window
  // inside the work area of its monitor (no wider than it).
  bool keep_centre = false;
  // Stays above the operator's viewer window, in full screen too (the session's toolbar).
  bool above_viewer = false;
  // And lies over the viewer's picture, at its top (the toolbar).
  bool over_picture = false;
  // A size its page asks for keeps the window's right and bottom edges where they are (the banner).
  bool keep_bottom_right = false;
  // And in that corner it keeps clear of the main window, wherever that is: where it covers none of
  // it, else at least never its title bar and header, whose buttons a person presses (the host's
  // transfer window).
  bool clear_of_main = false;
};

struct Monitor {
  int width = 0;  // physical pixels
  int height = 0;
  double scale = 1.0;
  // Work area (without panels) in physical pixels.
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

// The small windows built during a session (toolbar, transfer, banner): fixed size, no frame,
// on top, not in the task bar.
inline WindowSpec strip_window(std::string label, std::string page, std::string title, double width,
                               double height, double x, double y, bool focus) {
  WindowSpec w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.x = x;
  w.y = y;
  w.resizable = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = focus;
  return w;
}

class Shell {
 public:
  virtual ~Shell() = default;

  // Page events go to every loaded page of every window.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void unminimise(std::string_view label) = 0;
  virtual void set_always_on_top(std::string_view label, bool on) = 0;
  virtual void focus(std::string_view label) = 0;
  // A close request: "main" turns it into the page event "close-asked", the others close.
  virtual void close(std::string_view label) = 0;
  // Builds a window and waits until it exists or failed (a taken label is a failure).
  virtual tav_engine::Result<void> build_window(const WindowSpec& want) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Native dialogs. Each answers on a thread of its own; a cancelled dialog gives an empty list
  // or nullopt.
  virtual void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void pick_folder(std::string title,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void save_file(std::string title, std::string proposed_name,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Other programs, started with argument vectors or over D-Bus, never through a shell.
  // The desktop's default handler for the address, started without waiting for it; the error
  // text when none could be started.
  virtual tav_engine::Result<void> open_uri(const std::string& uri) = 0;
  virtual void reveal_file(const std::filesystem::path& file) = 0;  // show it in the file manager
  virtual void exit(int code) = 0;                                  // ends the event loop and the process

  // The version of the web-view library, "" when it cannot be told.
  virtual std::string webview_version() { return ""; }
};

}  // namespace tav
