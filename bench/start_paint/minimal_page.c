// The peer of the start bench: the least a WebKitGTK program does to show a page, a window
// with a web view that loads a small card of HTML.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;background:#f4f5f7;font:15px sans-serif;display:flex;"
    "align-items:center;justify-content:center;height:100vh\"><div style=\"background:#fff;padding:32px;"
    "border-radius:12px;box-shadow:0 2px 12px #0002;width:320px\"><h1 style=\"font-size:20px\">Sign in</h1>"
    "<input placeholder=\"Username\" style=\"width:100%\"><p><button>Continue</button></p></div></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal page");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
