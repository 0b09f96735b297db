#include "shell/web_shell.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>

#include "shell/assets.h"
#include "shell/clear_place.h"
#include "tav_engine/common/json.h"
#include "tav_engine/viewer_win/viewer.h"

namespace tav::shell {

using tav_engine::Result;
using tav_engine::common::json_dump;
using tav_engine::common::json_parse;

namespace {

constexpr std::string_view kScheme = "tav";
constexpr std::string_view kOrigin = "tav://app/";
constexpr int kMaxSide = 16384;  // a size a page may ask for its own window, in its own pixels
// How long a new window waits for its page before it is shown all the same: from its creation
// (a web process that never loads the page; a start on a busy machine can take 20 s), and from
// the page's load (commands that never answer).
constexpr guint kShowAnywayMs = 30000;
constexpr guint kShowLoadedMs = 3000;
// How long after a window's page is shown the next window's web view is made, with its web
// process: not at once, so that starting that process does not slow the page being shown.
constexpr guint kSpareAfterMs = 200;
// Between two windows of the column in the bottom right corner, in logical pixels.
constexpr int kCornerGap = 8;
// The main page's header, with its journal, theme and settings buttons, in the page's pixels
// (14 + 34 + 4).
constexpr int kMainHeader = 52;

// GLib frees what it allocated.
template <class T>
struct GFreeer {
  void operator()(T* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeer<char>>;

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "?"; }
};

// The work area of the monitor that shows most of `window`, in logical pixels.
std::optional<GdkRectangle> work_area_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  if (work.width <= 0 || work.height <= 0) return std::nullopt;
  return work;
}

bool is_ours(const char* uri) {
  return uri && std::string_view(uri).starts_with(kOrigin);
}

// The page of a window want as an address of our scheme.
std::string page_uri(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kOrigin) + std::string(page);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size, icon.size * 4);
  g_bytes_unref(bytes);
  return pb;
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const bool app_host = uri && g_strcmp0(g_uri_get_host(uri), "app") == 0;
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  auto served = app_host ? serve(path) : std::nullopt;
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "не найдено");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  auto* bytes = g_bytes_new(served->body.data(), served->body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // Text is UTF-8; the charset parameter rides along with the media type.
  const std::string type =
      served->type.starts_with("text/") ? served->type + "; charset=utf-8" : served->type;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  if (served->csp) {
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Pages may navigate only within our own scheme; other addresses are opened through the command
// meant for it, and pages never open windows of their own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_ours(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: go ahead
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void add_default_icons(const Context& context) {
  GList* list = nullptr;
  for (const auto& icon : context.window_icons) list = g_list_append(list, pixbuf_of(icon));
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace

struct WebShell::Win {
  WebShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool resizable = true;
  bool keep_centre = false;
  double zoom = 1;                 // the page's pixel in logical pixels (the user's text scale)
  unsigned long above_viewer = 0;  // the X window kept above the viewer, when it is one
  bool shown = false;              // mapped: its page is ready, or it was asked to show
  guint show_anyway = 0;           // the bound on the wait for the page
  bool drop_pending = false;       // a drop waits for its file list
  std::optional<int> right_edge;   // where a window that keeps its bottom right corner has it
  int bottom_edge = 0;
  int placed_width = 0;  // and its size when last placed
  int placed_height = 0;
  bool clear_of_main = false;  // and it keeps clear of the main window's controls
  // Kept over the viewer's picture: the viewer places it, and the shell never moves it.
  bool over_picture = false;
  // The widest a window over the viewer's picture may be to stay over it, in logical pixels.
  std::optional<int> room;
  double asked_width = 0;  // the size its page asked for last (or it was built at), in the page's pixels
  double asked_height = 0;

  // Commands and events only for a page of our own scheme in one of the four windows: checked on
  // every call, since a page may have navigated since the last one.
  bool page_allowed() const { return is_page_window(label) && is_ours(webkit_web_view_get_uri(view)); }
};

namespace {

// Maps the window (once; later calls show it again after a hide).
void reveal(WebShell::Win& win) {
  win.shown = true;
  if (win.show_anyway) g_source_remove(std::exchange(win.show_anyway, 0));
  gtk_widget_show(GTK_WIDGET(win.window));
}

// Maps the window `ms` from now unless it is shown before (a later bound replaces an earlier one).
void show_after(WebShell::Win& win, guint ms) {
  if (win.show_anyway) g_source_remove(win.show_anyway);
  win.show_anyway = g_timeout_add(
      ms,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<WebShell::Win*>(data);
        w->show_anyway = 0;
        reveal(*w);
        return G_SOURCE_REMOVE;
      },
      &win);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data);

// A drop of files: the view's own drop handling (which would hand the page a file: address) is
// left out and the file list goes to the program. Other drops, and hovering, stay the page's.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  if (!g_list_find(gdk_drag_context_list_targets(context), uri_list)) return FALSE;
  static_cast<WebShell::Win*>(data)->drop_pending = true;
  gtk_drag_get_data(widget, context, uri_list, time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* win = static_cast<WebShell::Win*>(data);
  if (!win->drop_pending) return;  // the view's own requests while the pointer hovers
  win->drop_pending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u)
      if (GChars path(g_filename_from_uri(*u, nullptr, nullptr)); path) paths.emplace_back(path.get());
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) win->shell->dropped(std::move(paths));
}

// The windows that keep their bottom right corner are placed anew once the X server has a new size
// of one of them.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* win = static_cast<WebShell::Win*>(data);
  if (!win->right_edge || (event->width == win->placed_width && event->height == win->placed_height))
    return FALSE;
  win->placed_width = event->width;
  win->placed_height = event->height;
  win->shell->place_corner();
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<WebShell::Win*>(data);
  if (win->label != "main") return FALSE;
  // The main window stays; the page decides what a close means.
  win->shell->emit("close-asked", nullptr);
  return TRUE;
}

}  // namespace

WebShell::WebShell(const Context& context, Command command, std::function<void(int)> exit_loop)
    : WebShell(context,
               DeferredCommand([command = std::move(command)](std::string_view name, const Json& args,
                                                              Reply reply) { reply(command(name, args)); }),
               std::move(exit_loop)) {}

WebShell::WebShell(const Context& context, DeferredCommand command, std::function<void(int)> exit_loop)
    : context_(context),
      command_(std::move(command)),
      exit_loop_(std::move(exit_loop)),
      loop_thread_(std::this_thread::get_id()) {
  WebKitWebsiteDataManager* data =
      context.profile.empty() ? webkit_website_data_manager_new_ephemeral()
                              : webkit_website_data_manager_new(
                                    "base-data-directory", context.profile.c_str(), "base-cache-directory",
                                    context.cache.empty() ? nullptr : context.cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), serve_request, nullptr,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tav");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tav");
  add_default_icons(context);
}

WebShell::~WebShell() {
  if (spare_timer_) g_source_remove(spare_timer_);
  if (spare_) {
    gtk_widget_destroy(GTK_WIDGET(spare_));
    g_object_unref(spare_);
  }
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->window));
  g_object_unref(web_context_);
}

void WebShell::post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void WebShell::with_window(std::string_view label, std::function<void(Win&)> task) {
  post([this, label = std::string(label), task = std::move(task)] {
    if (auto it = windows_.find(label); it != windows_.end()) task(*it->second);
  });
}

GtkWindow* WebShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window;
}

WebKitWebView* WebShell::view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

void WebShell::create_main() {
  WindowSpec want{
      .label = "main", .page = "index.html", .title = std::string(kProductName), .width = 880, .height = 560};
  (void)create_window(want);
  if (auto it = windows_.find("main"); it != windows_.end()) {
    // The least size its page still works at, at the user's text scale.
    GtkWindow* w = it->second->window;
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(520 * it->second->zoom));
    hints.min_height = static_cast<int>(std::lround(300 * it->second->zoom));
    if (auto work = work_area_of(w)) {
      hints.min_width = std::min(hints.min_width, work->width);
      hints.min_height = std::min(hints.min_height, work->height);
    }
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A window of the corner that keeps clear of it moves out of its way when it moves, is resized,
    // shown or minimised.
    auto again = +[](GtkWidget*, GdkEvent*, gpointer data) {
      auto* shell = static_cast<WebShell*>(data);
      if (std::ranges::any_of(shell->corner_, [](const Win* c) { return c->clear_of_main; }))
        shell->place_corner();
      return FALSE;
    };
    for (const char* signal : {"configure-event", "map-event", "unmap-event", "window-state-event"})
      g_signal_connect(w, signal, G_CALLBACK(again), this);
  }
}

namespace {

// A window the user cannot resize, at the size its page asked for. It stays resizable for GTK,
// held by hints whose least and greatest size are that size: a window GTK itself keeps from
// resizing takes the size its content would like, and a web view would like the size its page
// was last laid out at, so a page that asked to shrink (the toolbar closing its keys row) stayed
// as large as before.
void fix_size(WebShell::Win& win, int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(win.view), width, height);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(win.window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// How large the user's text is against the usual 96 dots per inch: the web views lay out their
// pages in pixels that many logical pixels wide (GDK_DPI_SCALE, or the desktop's text scale). A
// smaller text keeps the windows at their usual size.
double text_zoom() {
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
  return dpi > 96 && dpi < 96 * 8 ? dpi / 96 : 1.0;
}

// The work area of the monitor at a point (else the primary one), in logical pixels.
std::optional<GdkRectangle> work_area_at(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  if (work.width <= 0 || work.height <= 0) return std::nullopt;
  return work;
}

}  // namespace

WebKitWebView* WebShell::make_view() {
  auto* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, nullptr));
  g_object_ref_sink(view);  // ours until a window holds it
  g_object_unref(content);  // the view holds it
  auto* settings = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Every window draws without GL compositing. On a machine without a graphics processor each
  // composited frame is drawn in software: the banner's endless pulse cost a third of a core that
  // way (a few per cent without it), and a page's first composited frame came 1.3 s after its
  // window was mapped (the main window at start, the request dialog's resized window), against
  // 0.1 s without it. The pages need no GL: no 3D, no video, no canvas.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  return view;
}

void WebShell::spare_soon() {
  if (spare_ || spare_timer_) return;
  spare_timer_ = g_timeout_add(
      kSpareAfterMs,
      +[](gpointer data) -> gboolean {
        auto* shell = static_cast<WebShell*>(data);
        shell->spare_timer_ = 0;
        shell->make_spare();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebShell::make_spare() {
  spare_ = make_view();
  spare_loaded_ = false;
  // Taken only once its own load is over: a window's page loaded over a load still under way was
  // lost to it.
  g_signal_connect(spare_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_FINISHED) static_cast<WebShell*>(data)->spare_loaded_ = true;
                   }),
                   this);
  // An empty page of our own address: the web process starts for it, and the window's page, of
  // the same address, loads in that process.
  webkit_web_view_load_html(spare_, "", std::string(kOrigin).c_str());
}

Result<void> WebShell::create_window(const WindowSpec& want) {
  if (windows_.contains(want.label)) return tav_engine::fail("окно «" + want.label + "» уже есть");
  auto win = std::make_unique<Win>();
  win->shell = this;
  win->label = want.label;
  win->resizable = want.resizable;
  win->keep_centre = want.keep_centre;
  win->zoom = text_zoom();
  // The size its page is laid out for, at the user's text scale, within the work area; a window
  // that keeps its centre or its bottom right corner grows around it.
  const auto work = work_area_at(static_cast<int>(want.x.value_or(0)), static_cast<int>(want.y.value_or(0)));
  int width = static_cast<int>(std::lround(want.width * win->zoom));
  int height = static_cast<int>(std::lround(want.height * win->zoom));
  if (work) {
    width = std::min(width, work->width);
    height = std::min(height, work->height);
  }
  std::optional<std::pair<int, int>> place;
  if (want.x && want.y) {
    double x = *want.x, y = *want.y;
    if (want.keep_centre) x += (want.width - width) / 2;
    if (want.keep_bottom_right) {
      x += want.width - width;
      y += want.height - height;
    }
    int left = static_cast<int>(std::lround(x)), top = static_cast<int>(std::lround(y));
    if (work) {
      left = std::clamp(left, work->x, work->x + work->width - width);
      top = std::clamp(top, work->y, work->y + work->height - height);
    }
    place = {left, top};
  }

  // A view made in advance has its web process running already.
  WebKitWebView* view = nullptr;
  if (spare_ && spare_loaded_) {
    view = std::exchange(spare_, nullptr);
    g_signal_handlers_disconnect_by_data(view, this);
  } else {
    view = make_view();
  }
  win->view = view;
  // The page interface comes with the window: the empty page of a view made in advance had none,
  // so nothing it said can reach this window.
  win->content = webkit_web_view_get_user_content_manager(view);
  auto* script = webkit_user_script_new(context_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(win->content, script);
  webkit_user_script_unref(script);
  g_signal_connect(win->content, "script-message-with-reply-received::tav", G_CALLBACK(on_message),
                   win.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(win->content, "tav", nullptr);
  g_signal_connect(win->view, "drag-drop", G_CALLBACK(on_drag_drop), win.get());
  g_signal_connect(win->view, "drag-data-received", G_CALLBACK(on_drag_data), win.get());

  win->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win->window, want.title.c_str());
  gtk_window_set_default_size(win->window, width, height);
  if (!want.resizable) fix_size(*win, width, height);
  gtk_window_set_decorated(win->window, want.decorations);
  gtk_window_set_keep_above(win->window, want.always_on_top);
  gtk_window_set_skip_taskbar_hint(win->window, want.skip_taskbar);
  gtk_window_set_skip_pager_hint(win->window, want.skip_taskbar);
  gtk_window_set_focus_on_map(win->window, want.focus);
  if (place)
    gtk_window_move(win->window, place->first, place->second);
  else
    gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
  g_object_unref(win->view);  // the window holds it
  if (auto* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
    gtk_window_set_application(win->window, GTK_APPLICATION(app));

  g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), win.get());
  win->asked_width = want.width;
  win->asked_height = want.height;
  if (want.keep_bottom_right && place) {
    win->clear_of_main = want.clear_of_main;
    win->placed_width = width;
    win->placed_height = height;
    win->right_edge = place->first + width;
    win->bottom_edge = place->second + height;
    g_signal_connect(win->window, "configure-event", G_CALLBACK(on_configure), win.get());
    corner_.push_back(win.get());
  }
  g_signal_connect(win->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     w->shell->forget(w);
                   }),
                   win.get());

  webkit_web_view_load_uri(win->view, page_uri(want.page).c_str());
  // The window is mapped once its page has loaded and has what it shows at first (its page
  // says so), so that nobody sees an empty rectangle while a web process starts on a busy
  // machine; a page that never says so is shown after a while all the same.
  gtk_widget_show_all(GTK_WIDGET(win->view));
  gtk_widget_realize(GTK_WIDGET(win->window));
  g_signal_connect(win->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
                     reveal(*static_cast<Win*>(data));
                     return FALSE;
                   }),
                   win.get());
  g_signal_connect(win->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     reveal(*static_cast<Win*>(data));
                   }),
                   win.get());
  g_signal_connect(win->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     if (e == WEBKIT_LOAD_FINISHED && !w->shown) show_after(*w, kShowLoadedMs);
                   }),
                   win.get());
  show_after(*win, kShowAnywayMs);
  if (want.above_viewer) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win->window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
      win->above_viewer = gdk_x11_window_get_xid(gdk);
      win->over_picture = want.over_picture;
      // The viewer adopts the window through a connection of its own, which the X server may serve
      // before this one's request that makes the window: it would then find no such window, and
      // neither learn of its changes nor keep it above the viewer. The window is made first.
      gdk_display_sync(gdk_window_get_display(gdk));
      // The room is in the X server's pixels, which a window scale of 2 makes twice as many.
      const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
      tav_engine::viewer_win::keep_above(
          win->above_viewer, true, want.over_picture, [this, label = want.label, scale](int room) {
            with_window(label, [this, room = std::max(1, room / scale)](Win& w) {
              if (w.room == room) return;
              w.room = room;
              resize(w, w.asked_width, w.asked_height);
            });
          });
    }
  }
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(want.label);
  }
  windows_.emplace(want.label, std::move(win));
  if (want.keep_bottom_right && place) place_corner();
  return {};
}

void WebShell::forget(Win* win) {
  if (win->show_anyway) g_source_remove(std::exchange(win->show_anyway, 0));
  if (win->above_viewer) tav_engine::viewer_win::keep_above(win->above_viewer, false);
  const bool in_corner = std::erase(corner_, win) > 0;
  g_signal_handlers_disconnect_by_data(win->content, win);
  g_signal_handlers_disconnect_by_data(win->view, win);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(win->label);
  }
  if (auto it = windows_.find(win->label); it != windows_.end() && it->second.get() == win)
    windows_.erase(it);
  if (in_corner) place_corner();
}

std::optional<std::pair<Box, int>> WebShell::main_controls() {
  auto it = windows_.find("main");
  if (it == windows_.end()) return std::nullopt;
  const Win& main = *it->second;
  GtkWidget* widget = GTK_WIDGET(main.window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget) ||
      (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)))
    return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  // Its title bar (none without a window manager) and its page's header.
  const int controls = std::max(0, y - frame.y) + static_cast<int>(std::lround(kMainHeader * main.zoom));
  return std::pair{Box{frame.x, frame.y, frame.width, frame.height}, controls};
}

void WebShell::place_corner() {
  std::optional<std::pair<Box, int>> main;
  if (std::ranges::any_of(corner_, [](const Win* w) { return w->clear_of_main; })) main = main_controls();
  std::optional<int> above;  // the top of the window below in the column
  for (Win* w : corner_) {
    int bottom = w->bottom_edge;
    if (above) bottom = std::min(bottom, *above - kCornerGap);
    Box place{std::max(0, *w->right_edge - w->placed_width), std::max(0, bottom - w->placed_height),
              w->placed_width, w->placed_height};
    if (w->clear_of_main && main) {
      if (auto work = work_area_at(place.x, place.y))
        place = clear_place(place, Box{work->x, work->y, work->width, work->height}, main->first,
                            main->second, kCornerGap);
    }
    gtk_window_move(w->window, place.x, place.y);
    above = place.y;
  }
}

namespace {

// The width and height a window manager's frame adds to a window. Both sizes are the X server's
// now: the size GTK keeps for the window lags behind it while a resize is under way, and taken
// from a frame measured after the resize it made a wide frame out of none, which then narrowed
// the window for good.
std::pair<int, int> frame_added(GdkWindow* gdk) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int w = 0, h = 0;
  gdk_window_get_geometry(gdk, nullptr, nullptr, &w, &h);
  return {std::max(0, frame.width - w), std::max(0, frame.height - h)};
}

}  // namespace

void WebShell::resize(Win& win, double page_width, double page_height) {
  win.asked_width = page_width;
  win.asked_height = page_height;
  // The page measures in its own pixels, which the user's text scale makes larger.
  int width = static_cast<int>(std::lround(page_width * win.zoom));
  int height = static_cast<int>(std::lround(page_height * win.zoom));
  // Over the viewer's picture it stays within it; its page lays itself out in what it gets.
  if (win.room) width = std::min(width, *win.room);
  if (auto work = work_area_of(win.window)) {
    // Never larger than the work area (with the window's frame), and inside it: a window that grows
    // must not push its last buttons off the screen.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(win.window, &x, &y);
    gtk_window_get_size(win.window, &w, &h);
    const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(win.window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win.window));
    const auto [frame_w, frame_h] = gdk && mapped ? frame_added(gdk) : std::pair{0, 0};
    width = std::max(1, std::min(width, work->width - frame_w));
    height = std::max(1, std::min(height, work->height - frame_h));
    // A window with a room lies where the viewer puts it, and the viewer centres it again when its
    // size changes. Moved here as well, from a place read before the viewer's last move reached
    // this connection, it would end wherever the later of the two moves put it.
    if (win.over_picture) {
      // the viewer's to place, also before it has told the room: a move made here from a place
      // GTK read earlier could land after the viewer's own
    } else if (win.keep_centre) {
      const int left = x + (w - width) / 2;
      gtk_window_move(win.window, std::clamp(left, work->x, work->x + work->width - width), y);
    } else if (!win.right_edge && mapped &&
               (x + width + frame_w > work->x + work->width ||
                y + height + frame_h > work->y + work->height)) {
      gtk_window_move(win.window, std::clamp(x, work->x, work->x + work->width - width - frame_w),
                      std::clamp(y, work->y, work->y + work->height - height - frame_h));
    }
  }
  if (!win.resizable) fix_size(win, width, height);
  gtk_window_resize(win.window, width, height);
}

namespace {

// The web view learns what lies under the pointer, and which tooltip to show, only when the
// pointer moves; a page that changed under a resting pointer (an overlay that came up over an
// element whose tooltip is shown) would keep that tooltip drawn over the new content. The view is
// told that the pointer is where it is, as if it had moved there, when nothing else lies between
// it and the pointer and no button is held.
void point_again(WebShell::Win& win) {
  GtkWidget* view = GTK_WIDGET(win.view);
  GdkWindow* gdk = gtk_widget_get_window(view);
  if (!gdk || !gtk_widget_get_mapped(view)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  if (!pointer) return;
  double x = 0, y = 0;
  if (gdk_device_get_window_at_position_double(pointer, &x, &y) != gdk) return;
  GdkModifierType state{};
  gdk_window_get_device_position_double(gdk, pointer, &x, &y, &state);
  constexpr auto buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
  if (state & buttons) return;
  int left = 0, top = 0;
  gdk_window_get_origin(gdk, &left, &top);
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(gdk));
  event->motion.send_event = TRUE;
  event->motion.time = GDK_CURRENT_TIME;
  event->motion.x = x;
  event->motion.y = y;
  event->motion.x_root = left + x;
  event->motion.y_root = top + y;
  event->motion.state = state;
  gdk_event_set_device(event, pointer);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

std::string answer_text(const Result<Json>& result) {
  return json_dump(result ? Json{{"ok", *result}} : Json{{"error", result.error()}});
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* win = static_cast<WebShell::Win*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    GChars s(jsc_value_to_string(value));
    text = s.get();
  }
  JSCContext* js = jsc_value_get_context(value);
  // Kept until the answer, which may come after this handler has returned.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  win->shell->answer(*win, text, [js, reply](std::string answer) {
    JSCValue* v = jsc_value_new_string(js, answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  return TRUE;
}

}  // namespace

void WebShell::answer(Win& win, const std::string& message_text,
                      const std::function<void(std::string)>& reply) {
  if (!win.page_allowed())
    return reply(answer_text(tav_engine::fail("этой странице команды программы недоступны")));
  auto message = json_parse(message_text);
  if (!message || !message->is_object() || !message->contains("op") || !(*message)["op"].is_string())
    return reply(answer_text(tav_engine::fail("непонятное сообщение страницы")));
  const std::string op = (*message)["op"];

  if (op == "invoke") {
    const Json& name = (*message)["command"];
    const Json args = message->contains("args") ? (*message)["args"] : Json::object();
    if (!name.is_string()) return reply(answer_text(tav_engine::fail("у команды нет имени")));
    if (!args.is_object()) return reply(answer_text(tav_engine::fail("аргументы команды — не объект")));
    // The answer may come from another thread: it goes back through the event loop.
    asking_ = win.label;
    command_(name.get<std::string>(), args, [this, reply](Result<Json> result) {
      std::string text = answer_text(result);
      if (on_loop()) return reply(text);
      post([reply, text = std::move(text)] { reply(text); });
    });
    asking_.clear();
    return;
  }
  if (op == "setSize") {
    const Json& w = (*message)["width"];
    const Json& h = (*message)["height"];
    if (!w.is_number() || !h.is_number() || !(w.get<double>() >= 1) || !(h.get<double>() >= 1) ||
        w.get<double>() > kMaxSide || h.get<double>() > kMaxSide)
      return reply(answer_text(tav_engine::fail("неверный размер окна")));
    resize(win, std::round(w.get<double>()), std::round(h.get<double>()));
    return reply(answer_text(Json(nullptr)));
  }
  if (op == "pointerCheck") {
    point_again(win);
    return reply(answer_text(Json(nullptr)));
  }
  if (op == "ready") {
    reveal(win);
    spare_soon();
    return reply(answer_text(Json(nullptr)));
  }
  if (op == "drag") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win.window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // A move begun after the button went up would have the window follow the pointer until the
    // next click.
    GdkModifierType held{};
    if (GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(win.window))))
      gdk_window_get_device_position(root, pointer, nullptr, nullptr, &held);
    if (held & GDK_BUTTON1_MASK) gtk_window_begin_move_drag(win.window, 1, x, y, GDK_CURRENT_TIME);
    return reply(answer_text(Json(nullptr)));
  }
  reply(answer_text(tav_engine::fail("непонятное сообщение страницы")));
}

void WebShell::emit(std::string_view event, const Json& payload) {
  std::string text = json_dump(payload);
  if (event == kNewestOnly) {
    // Thousands of files of a flood each report twice; the event loop and every page would work
    // through them all while the window shows one. The newest waits in place of the older ones.
    std::lock_guard lock(newest_mutex_);
    const bool waiting = newest_.has_value();
    newest_ = std::move(text);
    if (waiting) return;
    post([this] {
      std::string newest;
      {
        std::lock_guard lock(newest_mutex_);
        newest = std::move(*newest_);
        newest_.reset();
      }
      deliver(kNewestOnly, newest);
    });
    return;
  }
  post([this, event = std::string(event), text = std::move(text)] { deliver(event, text); });
}

void WebShell::deliver(const std::string& event, const std::string& text) {
  for (auto& [label, win] : windows_) {
    if (!win->page_allowed()) continue;
    // The payload travels as an argument, never as script text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        win->view, "if (window.tav) window.tav.__deliver(event, payload);", -1, g_variant_builder_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

bool WebShell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

void WebShell::show(std::string_view label) {
  with_window(label, [](Win& w) { reveal(w); });
}

void WebShell::hide(std::string_view label) {
  with_window(label, [](Win& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

void WebShell::unminimise(std::string_view label) {
  with_window(label, [](Win& w) { gtk_window_deiconify(w.window); });
}

void WebShell::set_always_on_top(std::string_view label, bool on) {
  with_window(label, [on](Win& w) { gtk_window_set_keep_above(w.window, on); });
}

void WebShell::focus(std::string_view label) {
  with_window(label, [](Win& w) {
    // A fresh server time, so that the window manager does not take the request for an old one.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(w.window, time);
  });
}

void WebShell::close(std::string_view label) {
  with_window(label, [](Win& w) {
    if (w.label == "main") {
      w.shell->emit("close-asked", nullptr);
      return;
    }
    gtk_widget_destroy(GTK_WIDGET(w.window));
  });
}

Result<void> WebShell::build_window(const WindowSpec& want) {
  if (on_loop()) return create_window(want);
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  post([this, want, done] { done->set_value(create_window(want)); });
  return result.get();
}

std::optional<Monitor> WebShell::primary_monitor() {
  auto query = []() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle g, work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    const int s = gdk_monitor_get_scale_factor(m);
    return Monitor{g.width * s, g.height * s,   static_cast<double>(s), work.x * s,
                   work.y * s,  work.width * s, work.height * s};
  };
  if (on_loop()) return query();
  auto done = std::make_shared<std::promise<std::optional<Monitor>>>();
  auto result = done->get_future();
  post([done, query] { done->set_value(query()); });
  return result.get();
}

namespace {

// Keeps a dialog whole inside the work area of its monitor, its frame included: a file dialog
// takes a size of its own from the text size, which on a small screen can be taller than the
// screen, and without a window manager GTK centres it on its owner even when that puts its top
// above the screen. Run on every change of its size or place; it acts only when the dialog
// leaves the work area, so it settles at once.
gboolean keep_inside(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  auto* window = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const auto work = work_area_of(window);
  if (!gdk || !work) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  const auto [frame_w, frame_h] = frame_added(gdk);
  const int width = std::max(1, std::min(frame.width, work->width) - frame_w);
  const int height = std::max(1, std::min(frame.height, work->height) - frame_h);
  const int left = std::clamp(frame.x, work->x, work->x + work->width - (width + frame_w));
  const int top = std::clamp(frame.y, work->y, work->y + work->height - (height + frame_h));
  if (width != w || height != h) gtk_window_resize(window, width, height);
  if (left != frame.x || top != frame.y) gtk_window_move(window, left, top);
  return FALSE;
}

// The folder a file dialog opens in: the user's documents folder, else the home folder. Left to
// itself GTK opens in the folder the program was started from, which is seldom a place of the
// user's (and for a program started from a menu, their home or "/").
std::optional<std::string> user_folder() {
  for (const char* dir : {g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir()})
    if (dir && g_path_is_absolute(dir) && g_file_test(dir, G_FILE_TEST_IS_DIR)) return std::string(dir);
  return std::nullopt;
}

// A file dialog whose answer is handed to a thread of its own; `closed` runs on the event loop
// when it has answered.
void run_dialog(GtkWindow* parent, GtkFileChooserAction action, const std::string& title,
                const std::string& proposed_name, bool many,
                std::function<void(std::vector<std::filesystem::path>)> done, std::function<void()> closed) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Сохранить"
                       : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Выбрать"
                                                                         : "_Открыть";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Отмена",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, many);
  if (auto folder = user_folder()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
  }
  g_signal_connect(dialog, "configure-event", G_CALLBACK(keep_inside), nullptr);
  struct Answer {
    std::function<void(std::vector<std::filesystem::path>)> done;
    std::function<void()> closed;
  };
  auto* boxed = new Answer{std::move(done), std::move(closed)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                     if (answer->closed) answer->closed();
                     auto fn = std::move(answer->done);
                     std::vector<std::filesystem::path> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         GChars path(g_file_get_path(G_FILE(f->data)));
                         if (path) paths.emplace_back(path.get());  // entries that are not paths are left out
                       }
                       g_slist_free_full(files, g_object_unref);
                     }
                     std::thread([fn = std::move(fn), paths = std::move(paths)]() mutable {
                       fn(std::move(paths));
                     }).detach();
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   boxed);
  gtk_widget_show(dialog);
}

std::optional<std::filesystem::path> first(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

std::string WebShell::dialog_owner() const {
  return on_loop() && !asking_.empty() ? asking_ : "main";
}

GtkWindow* WebShell::dialog_parent(const std::string& owner) {
  GtkWindow* w = window(owner);
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w))) w = window("main");
  return w;
}

void WebShell::open_dialog(const std::string& owner, GtkFileChooserAction action, const std::string& title,
                           const std::string& proposed_name, bool many,
                           std::function<void(std::vector<std::filesystem::path>)> done) {
  // One file dialog at a time. A second press of a button that opens one (a double click) would
  // put a second modal dialog on the first, and GTK then hands events to a widget that is not
  // realised yet. The second ask is answered as cancelled; the open dialog stays.
  if (dialog_open_) {
    std::thread([done = std::move(done)] { done({}); }).detach();
    return;
  }
  dialog_open_ = true;
  run_dialog(dialog_parent(owner), action, title, proposed_name, many, std::move(done),
             [this] { dialog_open_ = false; });
}

void WebShell::pick_files(std::function<void(std::vector<std::filesystem::path>)> done) {
  post([this, owner = dialog_owner(), done = std::move(done)]() mutable {
    open_dialog(owner, GTK_FILE_CHOOSER_ACTION_OPEN, "Выберите файлы для отправки", "", true,
                std::move(done));
  });
}

void WebShell::pick_folder(std::string title,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  post([this, owner = dialog_owner(), title = std::move(title), done = std::move(done)] {
    open_dialog(owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", false,
                [done](std::vector<std::filesystem::path> p) { done(first(std::move(p))); });
  });
}

void WebShell::save_file(std::string title, std::string proposed_name,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
  post([this, owner = dialog_owner(), title = std::move(title), name = std::move(proposed_name),
        done = std::move(done)] {
    open_dialog(owner, GTK_FILE_CHOOSER_ACTION_SAVE, title, name, false,
                [done](std::vector<std::filesystem::path> p) { done(first(std::move(p))); });
  });
}

Result<void> WebShell::open_uri(const std::string& uri) {
  auto launch = [uri]() -> Result<void> {
    ErrorHolder error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error.e)) return {};
    return tav_engine::fail(error.text());
  };
  if (on_loop()) return launch();
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  post([done, launch] { done->set_value(launch()); });
  return result.get();
}

void WebShell::reveal_file(const std::filesystem::path& file) {
  post([file] {
    GFile* g = g_file_new_for_path(file.c_str());
    GChars uri(g_file_get_uri(g));
    GFile* parent = g_file_get_parent(g);
    GChars folder(parent ? g_file_get_uri(parent) : nullptr);
    if (parent) g_object_unref(parent);
    g_object_unref(g);
    auto* fallback = g_strdup(folder ? folder.get() : "");
    ErrorHolder error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.e);
    auto open_folder = [](char* f) {
      if (f && *f) g_app_info_launch_default_for_uri(f, nullptr, nullptr);
      g_free(f);
    };
    if (!bus) return open_folder(fallback);
    const char* uris[] = {uri.get(), nullptr};
    // The file manager's interface selects the file; without one the folder is opened.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          ErrorHolder e;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e.e);
          if (r) {
            g_variant_unref(r);
            g_free(data);
          } else if (auto* f = static_cast<char*>(data); f && *f) {
            g_app_info_launch_default_for_uri(f, nullptr, nullptr);
            g_free(f);
          } else {
            g_free(f);
          }
        },
        fallback);
    g_object_unref(bus);
  });
}

std::string WebShell::webview_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

void WebShell::exit(int code) {
  post([this, code] { exit_loop_(code); });
}

}  // namespace tav::shell
