#pragma once
// The shell on GTK 3 and WebKitGTK: windows by label, each with one web view showing a page of
// our own "tav" scheme, all sharing one web context (one profile); the page interface between
// those pages and the program's commands and events; native dialogs; other programs.
//
// Construct and use the GTK-level members on the event-loop thread only; the tav::Shell members
// may be called from any thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/clear_place.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace tav::shell {

class WebShell final : public Shell {
 public:
  // A page command, run on the event-loop thread: the command's JSON result or its error text.
  using Command = std::function<tav_engine::Result<Json>(std::string_view name, const Json& args)>;
  // The same answering through `reply`, exactly once, from any thread, possibly later (a command
  // whose work must not hold up the windows).
  using Reply = std::function<void(tav_engine::Result<Json>)>;
  using DeferredCommand = std::function<void(std::string_view name, const Json& args, Reply reply)>;

  // `exit_loop` ends the event loop with an exit code (the shell's exit() posts it there).
  WebShell(const Context& context, Command command, std::function<void(int)> exit_loop);
  WebShell(const Context& context, DeferredCommand command, std::function<void(int)> exit_loop);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // The main window of the configuration: 880 × 560, at least 520 × 300, centred, "Tavro".
  void create_main();
  // Builds a window now; a taken label is an error.
  tav_engine::Result<void> create_window(const WindowSpec& want);
  GtkWindow* window(std::string_view label);
  // Where files dropped on any window go (the drop itself; hovering is the page's affair).
  void on_drop(std::function<void(std::vector<std::filesystem::path>)> dropped) {
    dropped_ = std::move(dropped);
  }
  WebKitWebView* view(std::string_view label);

  // tav::Shell
  void emit(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void unminimise(std::string_view label) override;
  void set_always_on_top(std::string_view label, bool on) override;
  void focus(std::string_view label) override;
  void close(std::string_view label) override;
  tav_engine::Result<void> build_window(const WindowSpec& want) override;
  std::optional<Monitor> primary_monitor() override;
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::string title,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void save_file(std::string title, std::string proposed_name,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  tav_engine::Result<void> open_uri(const std::string& uri) override;
  void reveal_file(const std::filesystem::path& file) override;
  void exit(int code) override;
  std::string webview_version() override;

  struct Win;  // one window with its web view
  // Files of a drop on `win`, handed on.
  void dropped(std::vector<std::filesystem::path> paths) {
    if (dropped_) dropped_(std::move(paths));
  }
  // The windows that keep their bottom right corner make a column there, in the order they were
  // built, as notifications do: each at the corner it was built for, or 8 pixels above the one
  // before it when that one reaches higher. Both edges come from where it was built, never from
  // where the window is now: before the window manager has placed a new window, its position reads
  // as the screen's corner (event loop only).
  // A window that keeps clear of the main window goes where it covers none of it, else none of its
  // controls (see clear_place).
  void place_corner();
  // Answers one message of a page's interface script (JSON text) through `reply`, exactly once,
  // on the event loop.
  void answer(Win& win, const std::string& message_text, const std::function<void(std::string)>& reply);

 private:
  bool on_loop() const { return std::this_thread::get_id() == loop_thread_; }
  // Runs `task` on the event loop later, in the order of posting.
  void post(std::function<void()> task);
  // Hands a page event to every window's page (event loop only).
  void deliver(const std::string& event, const std::string& text);
  // Runs `task` on the event loop with the window of `label`, if it exists then.
  void with_window(std::string_view label, std::function<void(Win&)> task);
  void forget(Win* win);
  // The main window with its frame, and how high its title bar and header are, while it is shown.
  std::optional<std::pair<Box, int>> main_controls();
  // A web view with our settings and navigation rules, loading nothing yet (its page interface
  // comes with its window).
  WebKitWebView* make_view();
  // Has a web view made a little later for the next window, unless one is ready: starting its web
  // process takes about half a second, the most of what a new window would make its user wait.
  void spare_soon();
  void make_spare();
  // The size a page asked for its own window, in its own pixels.
  void resize(Win& win, double width, double height);
  // Where a dialog asked for now goes: the label of its owner, and that window (the main window
  // when the owner is gone or hidden).
  std::string dialog_owner() const;
  GtkWindow* dialog_parent(const std::string& owner);
  // Opens a file dialog above `owner`'s window, unless one is open already (see there).
  void open_dialog(const std::string& owner, GtkFileChooserAction action, const std::string& title,
                   const std::string& proposed_name, bool many,
                   std::function<void(std::vector<std::filesystem::path>)> done);

  const Context& context_;
  DeferredCommand command_;
  std::function<void(int)> exit_loop_;
  std::function<void(std::vector<std::filesystem::path>)> dropped_;
  std::thread::id loop_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;  // event loop only
  std::vector<Win*> corner_;  // those that keep their bottom right corner, oldest first (event loop only)
  WebKitWebView* spare_ = nullptr;  // the next window's view, its web process started (event loop only)
  bool spare_loaded_ = false;       // its empty page has loaded: it can take a window's page
  guint spare_timer_ = 0;
  // The page event of which only the newest payload matters ("transfer": the transfer window shows
  // the last item reported), and its payload while one waits for the event loop.
  static constexpr const char* kNewestOnly = "transfer";
  std::mutex newest_mutex_;
  std::optional<std::string> newest_;
  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;  // the labels of windows_, for any thread
  // The window whose page's command runs now (event loop only): a dialog it opens belongs to it,
  // so that the dialog stands above it.
  std::string asking_;
  bool dialog_open_ = false;  // a file dialog waits for its answer (event loop only)
};

}  // namespace tav::shell
