// The WebKitGTK shell with real web views on an Xvfb screen: what the pages of our scheme can do
// through the page interface, what other pages cannot, and what the served pages carry.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"
#include "shell/web_shell.h"
#include "support/process.h"
#include "tav_engine/common/json.h"

namespace {

using namespace std::chrono_literals;
using tav::Json;
using tav_engine::common::json_parse;

// Runs the event loop until `done` holds or the bound passes. The bound only ends a hang: each
// window starts a web process of its own, and on a loaded machine starting one and loading its page
// has taken over 30 s (15 to 20 s with this program alone beside a load of 40 on 8 cores).
bool loop_until(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

struct Call {
  std::string name;
  Json args;
};

class WebShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new std::optional<tav_test::Xvfb>(tav_test::Xvfb::start());
    ASSERT_TRUE(*xvfb_);
    data_ = new tav_test::TempDir();
    setenv("DISPLAY", (*xvfb_)->display().c_str(), 1);
    setenv("XDG_DATA_HOME", (data_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (data_->path() / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Xvfb offers only software GL: WebKit's accelerated painting would compile its shaders in
    // llvmpipe in every web process, about a third of each window's start-up time. These cases
    // check what pages can do, not how they are painted.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto context = tav::shell::build_context();
    ASSERT_TRUE(context) << context.error();
    context_ = new tav::shell::Context(std::move(*context));
    // One shell (one web context, one network process) for every case, as in the program; each
    // case closes the windows it opened.
    shell_ = new tav::shell::WebShell(
        *context_,
        [](std::string_view name, const Json& args) -> tav_engine::Result<Json> {
          // The pages make calls of their own; the tests look at theirs only.
          if (name.starts_with("test-") && current_) current_->calls_.push_back({std::string(name), args});
          if (name == "test-echo") return args;
          return tav_engine::fail("неизвестная команда: " + std::string(name));
        },
        [](int) {});
  }

  // The web views go first, then the screen they were shown on.
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
    loop_until([] { return !g_main_context_pending(nullptr); }, 5s);
    delete context_;
    delete xvfb_;
    delete data_;
  }

  void SetUp() override {
    ASSERT_TRUE(shell_);
    current_ = this;
  }

  void TearDown() override {
    for (const char* label : {"main", "session", "transfer", "banner", "other"})
      if (GtkWindow* w = shell_->window(label)) gtk_widget_destroy(GTK_WIDGET(w));
    shell_->on_drop({});
    loop_until([] { return !g_main_context_pending(nullptr); }, 5s);
    current_ = nullptr;
  }

  // Builds a window showing `page` of our scheme without waiting for the page.
  static WebKitWebView* build(const std::string& label, const std::string& page) {
    tav::WindowSpec want{.label = label, .page = page, .title = label, .width = 400, .height = 300};
    EXPECT_TRUE(shell_->build_window(want));
    WebKitWebView* view = shell_->view(label);
    EXPECT_TRUE(view);
    return view;
  }

  // Builds a window showing `page` of our scheme and waits until the page has loaded.
  static WebKitWebView* open(const std::string& label, const std::string& page) {
    WebKitWebView* view = build(label, page);
    if (view) {
      EXPECT_TRUE(wait_loaded(view));
    }
    return view;
  }

  // Waits until the page of `view` has loaded; if it never does, says how far it got.
  static testing::AssertionResult wait_loaded(WebKitWebView* view) {
    if (loop_until([view] { return !webkit_web_view_is_loading(view); })) return testing::AssertionSuccess();
    const char* uri = webkit_web_view_get_uri(view);
    return testing::AssertionFailure()
           << (uri ? uri : "(no address)") << " still loading, "
           << webkit_web_view_get_estimated_load_progress(view) * 100 << " % done";
  }

  // Runs `body` as an async function in the page (with `args` as its arguments) and returns its
  // value as JSON.
  static Json run(WebKitWebView* view, const std::string& body, GVariant* args = nullptr) {
    struct Out {
      bool done = false;
      std::string json;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            o->json = text ? text : "null";
            g_free(text);
            g_object_unref(v);
          } else {
            o->json = Json{{"script_error", error ? error->message : "?"}}.dump();
            if (error) g_error_free(error);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(loop_until([&] { return out.done; }));
    auto parsed = json_parse(out.json);
    EXPECT_TRUE(parsed) << out.json;
    return parsed ? *parsed : Json();
  }

  // Calls a command through the page interface: {"ok": result} or {"error": text}.
  static Json invoke(WebKitWebView* view, const std::string& command, const std::string& args_json = "{}") {
    return run(view,
               "if (!window.tav) return {absent: true};"
               "return window.tav.invoke(command, JSON.parse(args)).then(ok => ({ok}), error => ({error}));",
               g_variant_new_parsed("{'command': <%s>, 'args': <%s>}", command.c_str(), args_json.c_str()));
  }

  static inline std::optional<tav_test::Xvfb>* xvfb_ = nullptr;
  static inline tav_test::TempDir* data_ = nullptr;
  static inline tav::shell::Context* context_ = nullptr;
  static inline tav::shell::WebShell* shell_ = nullptr;
  static inline WebShellTest* current_ = nullptr;  // the case running, for the commands of its pages
  std::vector<Call> calls_;
};

TEST_F(WebShellTest, CommandsOfOurPagesReachTheProgramAndTheirErrorsComeBackAsText) {
  WebKitWebView* view = open("main", "index.html");
  const Json args = {{"text", "«кавычки» \" </script> \u2028"}, {"n", 7}};
  EXPECT_EQ(invoke(view, "test-echo", args.dump()), (Json{{"ok", args}}));
  EXPECT_EQ(invoke(view, "test-nope"), (Json{{"error", "неизвестная команда: test-nope"}}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].name, "test-echo");
  EXPECT_EQ(calls_[0].args, args);
  // Arguments that are not an object never reach the program.
  EXPECT_TRUE(invoke(view, "test-echo", "[1]").contains("error"));
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(WebShellTest, EveryPageWindowGetsThePageInterfaceAndOtherWindowsDoNot) {
  struct Case {
    std::string label, page;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "index.html", true},        {"session", "session.html", true},
      {"transfer", "transfer.html", true}, {"banner", "banner.html?peer=%D0%98&device=x", true},
      {"other", "index.html", false},
  };
  // The windows load side by side.
  for (const auto& c : cases) build(c.label, c.page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WebKitWebView* view = shell_->view(c.label);
    ASSERT_TRUE(view);
    ASSERT_TRUE(wait_loaded(view));
    const size_t before = calls_.size();
    const Json answer = invoke(view, "test-echo", R"({"a":1})");
    EXPECT_EQ(answer.contains("ok"), c.allowed) << answer;
    EXPECT_EQ(calls_.size(), before + (c.allowed ? 1 : 0));
    // Even the raw message port refuses a window with another label.
    const Json raw =
        run(view,
            "return window.webkit.messageHandlers.tav.postMessage("
            "JSON.stringify({op: 'invoke', command: 'test-echo', args: {}})).then(t => JSON.parse(t));");
    EXPECT_EQ(raw.contains("ok"), c.allowed) << raw;
  }
}

TEST_F(WebShellTest, PagesFromElsewhereNeitherLoadNorCallCommands) {
  WebKitWebView* view = open("main", "index.html");
  // Navigation away from our scheme is refused: the window keeps our page.
  for (const char* uri : {"data:text/html,<p>x</p>", "file:///etc/hostname", "http://127.0.0.1:9/"}) {
    SCOPED_TRACE(uri);
    run(view, "location.href = target; return null;", g_variant_new_parsed("{'target': <%s>}", uri));
    ASSERT_TRUE(wait_loaded(view));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "tav://app/index.html");
  }
  // Pages do not open windows.
  run(view, "window.open('tav://app/banner.html'); return null;");
  ASSERT_TRUE(wait_loaded(view));
  EXPECT_FALSE(shell_->has_window("banner"));

  EXPECT_TRUE(calls_.empty());

  // Should a page from elsewhere get into the window all the same (here: with the navigation
  // check taken away), it reaches the message port but no command.
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  for (gulong h; (h = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, signal, 0, nullptr, nullptr, nullptr));)
    g_signal_handler_disconnect(view, h);
  const std::string foreign = "data:text/html,<p>foreign</p>";
  webkit_web_view_load_uri(view, foreign.c_str());
  ASSERT_TRUE(loop_until(
      [&] { return !webkit_web_view_is_loading(view) && run(view, "return location.href;") == foreign; }));
  const Json raw =
      run(view,
          "return window.webkit.messageHandlers.tav.postMessage("
          "JSON.stringify({op: 'invoke', command: 'test-echo', args: {}})).then(t => JSON.parse(t));");
  EXPECT_TRUE(raw.contains("error")) << raw;
  EXPECT_FALSE(run(view, "return 'tav' in window;").get<bool>());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WebShellTest, EventsArriveAsPayloadsInEveryLoadedPage) {
  WebKitWebView* main = build("main", "index.html");
  WebKitWebView* banner = build("banner", "banner.html");
  WebKitWebView* other = build("other", "index.html");
  for (WebKitWebView* v : {main, banner, other}) ASSERT_TRUE(wait_loaded(v));
  for (WebKitWebView* v : {main, banner, other})
    run(v,
        "window.got = [];"
        "if (window.tav) await window.tav.listen('host', p => window.got.push(p));"
        "return null;");
  // Text that would break out of a script if it were pasted into one.
  const Json payload = {{"kind", "incoming"}, {"peer", "'); alert(1); //\"</script>\u2028"}};
  shell_->emit("host", payload);
  shell_->emit("other-event", 1);
  ASSERT_TRUE(loop_until([&] { return run(banner, "return window.got.length;") == 1; }));
  EXPECT_EQ(run(main, "return window.got;"), Json::array({payload}));
  EXPECT_EQ(run(banner, "return window.got;"), Json::array({payload}));
  EXPECT_EQ(run(other, "return window.got;"), Json::array());
}

// A flood of transfer notices costs the pages one delivery while they wait for the event loop: the
// newest, which is what the transfer window shows. Other events all arrive, in order.
TEST_F(WebShellTest, TransferEventsWaitingForTheLoopArriveAsTheNewestOnly) {
  WebKitWebView* main = build("main", "index.html");
  ASSERT_TRUE(wait_loaded(main));
  run(main,
      "window.got = [];"
      "await window.tav.listen('transfer', p => window.got.push(['transfer', p]));"
      "await window.tav.listen('host', p => window.got.push(['host', p]));"
      "return null;");
  for (int k = 1; k <= 1000; ++k) {
    shell_->emit("transfer", Json{{"done", k}});
    if (k % 400 == 0) shell_->emit("host", k);
  }
  ASSERT_TRUE(loop_until([&] { return run(main, "return window.got.length;") == 3; }));
  EXPECT_EQ(run(main, "return window.got;"),
            Json::parse(R"([["transfer",{"done":1000}],["host",400],["host",800]])"));
}

TEST_F(WebShellTest, ClosingTheMainWindowAsksThePageAndKeepsTheWindow) {
  WebKitWebView* main = build("main", "index.html");
  WebKitWebView* banner = build("banner", "banner.html");
  for (WebKitWebView* v : {main, banner}) ASSERT_TRUE(wait_loaded(v));
  run(main,
      "window.asked = []; await window.tav.listen('close-asked', p => window.asked.push(p)); return null;");
  shell_->close("main");
  ASSERT_TRUE(loop_until([&] { return run(main, "return window.asked.length;") == 1; }));
  EXPECT_EQ(run(main, "return window.asked;"), Json::array({nullptr}));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_TRUE(loop_until([] { return gtk_widget_get_visible(GTK_WIDGET(shell_->window("main"))); }));

  (void)banner;
  shell_->close("banner");
  ASSERT_TRUE(loop_until([&] { return !shell_->has_window("banner"); }));
}

TEST_F(WebShellTest, AnUnknownPathIsTheMainPageUnderThePolicy) {
  WebKitWebView* view = open("main", "no/such/page");
  EXPECT_STREQ(webkit_uri_response_get_mime_type(
                   webkit_web_resource_get_response(webkit_web_view_get_main_resource(view))),
               "text/html");
  EXPECT_EQ(
      run(view, "return [document.contentType, document.querySelector('script[src=\"app.js\"]') !== null];"),
      Json::array({"text/html", true}));
  // The policy applies: a script the page makes up itself does not run.
  EXPECT_EQ(run(view,
                "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
                "document.body.append(s); return window.ran === 1;"),
            false);
}

// Whether an inline style element with the given nonce is applied in the page.
const char* kStyleApplies =
    "const s = document.createElement('style'); s.nonce = nonce;"
    "s.textContent = 'html { --probe: 1 }'; document.head.append(s);"
    "const on = getComputedStyle(document.documentElement).getPropertyValue('--probe').trim() === '1';"
    "s.remove(); return on;";

TEST_F(WebShellTest, EachLoadOfASmallPageHasAStyleNonceOfItsOwn) {
  std::vector<std::string> nonces;
  for (int load = 0; load < 2; ++load) {
    WebKitWebView* view = open("banner", "banner.html");
    const Json nonce = run(view, "const s = document.querySelector('style'); return s ? s.nonce : null;");
    ASSERT_TRUE(nonce.is_string()) << nonce;
    EXPECT_EQ(nonce.get<std::string>().find_first_not_of("0123456789"), std::string::npos) << nonce;
    EXPECT_TRUE(
        run(view, kStyleApplies, g_variant_new_parsed("{'nonce': <%s>}", nonce.get<std::string>().c_str())));
    for (const auto& earlier : nonces)
      EXPECT_FALSE(run(view, kStyleApplies, g_variant_new_parsed("{'nonce': <%s>}", earlier.c_str())));
    EXPECT_FALSE(run(view, kStyleApplies, g_variant_new_parsed("{'nonce': <''>}")));
    nonces.push_back(nonce);
    gtk_widget_destroy(GTK_WIDGET(shell_->window("banner")));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(WebShellTest, AllWindowsShareOneProfile) {
  WebKitWebView* main = build("main", "index.html");
  WebKitWebView* session = build("session", "session.html");
  for (WebKitWebView* v : {main, session}) ASSERT_TRUE(wait_loaded(v));
  run(main, "localStorage.setItem('tav-test', 'из главного окна'); return null;");
  // Each view has a web process of its own; the storage reaches the other one shortly after.
  EXPECT_TRUE(loop_until(
      [&] { return run(session, "return localStorage.getItem('tav-test');") == "из главного окна"; }));
}

// Runs the event loop until it has nothing more to do for now.
void settle() {
  loop_until([] { return !g_main_context_pending(nullptr); }, 5s);
}

void pointer(const std::string& xdotool_args) {
  tav_test::run_capture("xdotool " + xdotool_args);
  settle();
}

// Moves the pointer to and fro by a pixel at (x, y) until `done`: what follows a drag acts on the
// motions that come once it has taken the pointer, and on a busy machine that can be after the
// motions made so far.
bool move_until(int x, int y, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; !done(); x ^= 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    pointer("mousemove " + std::to_string(x) + " " + std::to_string(y));
  }
  return true;
}

// Waits until the window manager has placed and mapped `window`: a window is mapped once its page
// says it is ready, which on a busy machine can be well after the page has loaded, and where it
// lies on the screen is only known then.
testing::AssertionResult placed(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (!loop_until([w] { return w && !(gdk_window_get_state(w) & GDK_WINDOW_STATE_WITHDRAWN); }))
    return testing::AssertionFailure() << "the window was never mapped";
  settle();
  return testing::AssertionSuccess();
}

// Lets go of the button at the end of a test, also when the test stopped half way: a button left
// down would be the next test's drag.
struct ReleaseAtEnd {
  ~ReleaseAtEnd() { pointer("mouseup 1"); }
};

TEST_F(WebShellTest, FilesDroppedOnAWindowGoToTheProgram) {
  std::vector<std::filesystem::path> dropped;
  shell_->on_drop([&](std::vector<std::filesystem::path> paths) { dropped = std::move(paths); });
  open("main", "index.html");

  // A drag source of the test's own in the corner of the screen, offering two files.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* button = gtk_button_new_with_label("файлы");
  gtk_widget_set_size_request(button, 100, 100);
  gtk_container_add(GTK_CONTAINER(source), button);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  auto give = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///tmp/a%20b.txt", "file:///tmp/c.txt", nullptr};
    gtk_selection_data_set_uris(selection, const_cast<gchar**>(uris));
  };
  g_signal_connect(button, "drag-data-get", G_CALLBACK(give), nullptr);
  // When the drag has begun at the source, and when the window's view has seen it pass over: a
  // busy machine may take its time over each, and a release before either drops nothing.
  bool began = false, hovered = false;
  auto flag = +[](GtkWidget*, GdkDragContext*, gpointer set) { *static_cast<bool*>(set) = true; };
  g_signal_connect(button, "drag-begin", G_CALLBACK(flag), &began);
  auto over = +[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer set) -> gboolean {
    *static_cast<bool*>(set) = true;
    return FALSE;  // the shell's and the view's own handling go on
  };
  g_signal_connect(shell_->view("main"), "drag-motion", G_CALLBACK(over), &hovered);
  gtk_widget_show_all(source);
  ASSERT_TRUE(loop_until([&] { return gtk_widget_get_mapped(button); }));
  settle();

  ASSERT_TRUE(placed(shell_->window("main")));
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->window("main"))), &x, &y);
  auto move = [&](int step) {
    pointer("mousemove " + std::to_string(50 + (x + 200 - 50) * step / 10) + " " +
            std::to_string(50 + (y + 150 - 50) * step / 10));
  };
  pointer("mousemove 50 50");
  ReleaseAtEnd release;
  pointer("mousedown 1");
  move(1);
  ASSERT_TRUE(loop_until([&] { return began; }));
  // The drag follows motions made once it has begun.
  for (int step = 2; step <= 10; ++step) move(step);
  ASSERT_TRUE(move_until(x + 200, y + 150, [&] { return hovered; }));
  pointer("mouseup 1");
  ASSERT_TRUE(loop_until([&] { return !dropped.empty(); }));
  EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{"/tmp/a b.txt", "/tmp/c.txt"}));
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->view("main")), "tav://app/index.html");
  gtk_widget_destroy(source);
}

TEST_F(WebShellTest, APressOnADragRegionMovesTheWindowAndAButtonInItDoesNot) {
  // The transfer window's page: it never asks for a size of its own, so the window moves only
  // when it is dragged.
  WebKitWebView* view = open("transfer", "transfer.html");
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_->window("transfer")));
  auto origin = [&] {
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    return std::pair{x, y};
  };
  // The centre of an element of the page, on the screen.
  auto centre = [&](const std::string& selector) {
    const Json r = run(view,
                       "const r = document.querySelector(s).getBoundingClientRect();"
                       "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];",
                       g_variant_new_parsed("{'s': <%s>}", selector.c_str()));
    const auto [x, y] = origin();
    return std::pair{x + r[0].get<int>(), y + r[1].get<int>()};
  };
  auto move_to = [&](std::pair<int, int> p) {
    pointer("mousemove " + std::to_string(p.first) + " " + std::to_string(p.second));
  };

  // A button inside the region (added by the test) is a button, not a handle.
  run(view,
      "const b = document.createElement('button'); b.id = 'probe'; b.textContent = 'x';"
      "document.querySelector('[data-tav-drag-region]').append(b); return null;");
  ASSERT_TRUE(placed(shell_->window("transfer")));
  const auto start = origin();
  auto p = centre("#probe");
  move_to(p);
  pointer("mousedown 1");
  for (int step = 0; step < 10; ++step) move_to({p.first += 3, p.second += 2});
  pointer("mouseup 1");
  EXPECT_EQ(origin(), start);

  // The press reaches the page first, which then asks for the drag: the window starts to follow
  // the pointer a little later, and from then on it follows it exactly.
  p = centre("#arrow");
  move_to(p);
  ReleaseAtEnd release;
  pointer("mousedown 1");
  // A step a pixel down and right at a time, turning back every 100, until the window follows.
  for (int step = 0; origin() == start; ++step) {
    ASSERT_LT(step, 20000) << "the window never followed the pointer";
    const int d = step / 100 % 2 ? -1 : 1;
    move_to({p.first += d, p.second += d});
  }
  const auto [x, y] = origin();
  move_to({p.first + 30, p.second + 20});
  EXPECT_TRUE(loop_until([&] { return origin() == std::pair{x + 30, y + 20}; }));
  pointer("mouseup 1");
}

TEST_F(WebShellTest, APageSetsTheSizeOfItsOwnWindow) {
  WebKitWebView* view = open("banner", "banner.html");
  GtkWindow* window = shell_->window("banner");
  EXPECT_EQ(run(view, "return window.tav.window.setSize(640, 120).then(() => 'ok', e => e);"), "ok");
  ASSERT_TRUE(loop_until([&] {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return w == 640 && h == 120;
  }));
  EXPECT_TRUE(run(view, "return window.tav.window.setSize(-5, 1).then(() => 'ok', e => e);") != "ok");
}

TEST_F(WebShellTest, AWindowIsMappedOnlyOnceItsPageHasWhatItShowsFirst) {
  // A shell of its own whose commands answer only when the test lets them.
  struct Seen {
    bool released = false;
    std::optional<bool> released_when_mapped;
  } seen;
  std::vector<tav::shell::WebShell::Reply> held;
  tav::shell::WebShell shell(
      *context_,
      [&](std::string_view, const Json&, tav::shell::WebShell::Reply reply) {
        if (seen.released) return reply(tav_engine::fail("нет"));
        held.push_back(std::move(reply));
      },
      [](int) {});
  ASSERT_TRUE(shell.build_window(
      {.label = "main", .page = "index.html", .title = "main", .width = 400, .height = 300}));
  GtkWindow* window = shell.window("main");
  WebKitWebView* view = shell.view("main");
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* s = static_cast<Seen*>(data);
                     if (!s->released_when_mapped) s->released_when_mapped = s->released;
                     return FALSE;
                   }),
                   &seen);
  // Loaded, with its first commands waiting: not on the screen yet.
  ASSERT_TRUE(loop_until([&] { return !webkit_web_view_is_loading(view) && !held.empty(); }));
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(window)));
  seen.released = true;
  for (auto& reply : std::exchange(held, {})) reply(tav_engine::fail("нет"));
  ASSERT_TRUE(loop_until([&] { return seen.released_when_mapped.has_value(); }));
  EXPECT_TRUE(*seen.released_when_mapped) << "mapped before the page had its answers";
  g_signal_handlers_disconnect_by_data(window, &seen);
  gtk_widget_destroy(GTK_WIDGET(window));
  settle();
}

// An address that no program on the desktop takes is an error with the system's text, whether the
// request comes from the event loop or from another thread.
TEST_F(WebShellTest, AnAddressNoProgramTakesIsReportedAsAnError) {
  const std::string address = "tavro-test-unhandled:nothing";
  auto on_loop = shell_->open_uri(address);
  ASSERT_FALSE(on_loop);
  EXPECT_FALSE(on_loop.error().empty());

  std::optional<tav_engine::Result<void>> off_loop;
  std::atomic<bool> done = false;
  std::thread other([&] {
    off_loop = shell_->open_uri(address);
    done = true;
  });
  EXPECT_TRUE(loop_until([&] { return done.load(); }));
  other.join();
  ASSERT_TRUE(off_loop);
  ASSERT_FALSE(*off_loop);
  EXPECT_EQ(off_loop->error(), on_loop.error());
}

}  // namespace
