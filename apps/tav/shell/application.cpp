#include "shell/application.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "shell/single_instance.h"
#include "shell/web_shell.h"

namespace tav::shell {
namespace {

struct Running {
  const Context& context;
  Handlers handlers;
  GtkApplication* app = nullptr;
  std::unique_ptr<WebShell> shell;  // from the first activation to the end of the loop
  int code = 0;
};

void activate(GApplication*, gpointer data) {
  auto& r = *static_cast<Running*>(data);
  if (r.shell) {
    if (r.handlers.handover) r.handlers.handover();
    return;
  }
  r.shell = std::make_unique<WebShell>(
      r.context,
      WebShell::DeferredCommand([&r](std::string_view name, const Json& args, WebShell::Reply reply) {
        r.handlers.command(name, args, std::move(reply));
      }),
      [&r](int code) {
        r.code = code;
        g_application_quit(G_APPLICATION(r.app));
      });
  r.shell->on_drop([&r](std::vector<std::filesystem::path> paths) {
    if (r.handlers.dropped) r.handlers.dropped(std::move(paths));
  });
  r.shell->create_main();
  if (auto done = r.handlers.setup(*r.shell); !done) {
    std::fprintf(stderr, "программа не запустилась: %s\n", done.error().c_str());
    r.code = 101;
    g_application_quit(G_APPLICATION(r.app));
    return;
  }
  // The process ends only through an exit request, never because no window is left.
  g_application_hold(G_APPLICATION(r.app));
}

// How long the message box of a refused start stays up when nobody closes it: a start that
// nobody watches (an autostart run twice) must end by itself.
constexpr guint kTellSeconds = 5;

// A message box with a Russian «Закрыть» that closes when pressed, when its window is closed or by
// itself after a few seconds; nothing else of the program is shown.
void tell(const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), "Закрыть", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(box), "Tavro уже запущена");
  struct Timer {
    GtkWidget* box;
    guint id = 0;
  } timer{box};
  timer.id = g_timeout_add_seconds(
      kTellSeconds,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Timer*>(data);
        t.id = 0;
        gtk_dialog_response(GTK_DIALOG(t.box), GTK_RESPONSE_CLOSE);
        return G_SOURCE_REMOVE;
      },
      &timer);
  // Returns on the button, on the window's close and on the timer alike.
  gtk_dialog_run(GTK_DIALOG(box));
  if (timer.id) g_source_remove(timer.id);
  gtk_widget_destroy(box);
}

}  // namespace

int run(const Context& context, Handlers handlers, std::optional<int> predecessor) {
  // WebKit's memory pressure monitor in this process reads the system's memory figures every one
  // to five seconds on a thread of its own, for the whole life of the program, to tell the web
  // processes to drop caches; the pages are small and their processes keep their own limits. Set
  // before the first window system thread exists (a setting the user made is kept).
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // Kept to the end of the process: engine threads may still post to the shell while it exits.
  auto& r = *new Running{context, std::move(handlers)};
  auto registered = register_instance(
      [&r] {
        GtkApplication* app =
            gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(app, "activate", G_CALLBACK(activate), &r);
        return G_APPLICATION(app);
      },
      predecessor);
  if (!registered) {
    std::fprintf(stderr, "окно программы не запустилось: %s\n", registered.error().c_str());
    return 101;
  }
  r.app = GTK_APPLICATION(*registered);
  // A second start only asks the first one to activate and returns.
  const bool remote = g_application_get_is_remote(G_APPLICATION(r.app));
  if (!remote && r.handlers.claim) {
    if (auto claimed = r.handlers.claim(); !claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().c_str());
      tell(claimed.error());
      return 1;
    }
  }
  const int status = g_application_run(G_APPLICATION(r.app), 0, nullptr);
  return remote ? status : r.code;
}

}  // namespace tav::shell
