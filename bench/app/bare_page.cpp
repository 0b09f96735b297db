// The least a WebKitGTK window costs to show a page here, for the windows benchmark to set the
// program's own start against: one window, one web view drawing without GL compositing as the
// program's do, a page of one line on the program's lime, and the window mapped once the page has
// loaded. Nothing else: no single instance, no engine, no page interface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tavro");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 560);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                     if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(w));
                   }),
                   window);
  webkit_web_view_load_html(view, "<body style='margin:0;background:#c8f53a'>111 222 333</body>",
                            "tav://app/");
  gtk_main();
  return 0;
}
