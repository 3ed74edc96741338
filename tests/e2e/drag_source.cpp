// qv-drag-source X Y PATH...: another program dragging files onto whatever window lies at
// (X, Y) of the screen, as a user does with a file manager: a small window offering the
// files' URIs as text/uri-list, and the pointer pressed on it, moved to (X, Y) in steps and
// let go, through the XTEST extension. Exits 0 once the drag has ended, 2 when it never
// started or ended within 20 seconds.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  Display* dpy = nullptr;
  int from_x = 1500, from_y = 1130;  // the source window's middle
  int to_x = 0, to_y = 0;
  int step = 0;
  bool ended = false;
};

constexpr int kSteps = 24;

void move_to(Drag* d, int x, int y) {
  XTestFakeMotionEvent(d->dpy, -1, x, y, 0);
  XFlush(d->dpy);
}

// One step every 40 ms: press on the source, travel to the target, linger, release.
gboolean tick(gpointer p) {
  auto* d = static_cast<Drag*>(p);
  int s = d->step++;
  if (s == 0) {
    move_to(d, d->from_x, d->from_y);
  } else if (s == 1) {
    XTestFakeButtonEvent(d->dpy, 1, True, 0);
    XFlush(d->dpy);
  } else if (s < 2 + kSteps) {
    double t = static_cast<double>(s - 1) / kSteps;
    move_to(d, d->from_x + static_cast<int>((d->to_x - d->from_x) * t), d->from_y + static_cast<int>((d->to_y - d->from_y) * t));
  } else if (s < 2 + kSteps + 10) {
    move_to(d, d->to_x + (s % 2), d->to_y);  // over the target a while: it asks for the data
  } else {
    XTestFakeButtonEvent(d->dpy, 1, False, 0);
    XFlush(d->dpy);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qv-drag-source X Y PATH...\n");
    return 64;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  static Drag d;
  d.to_x = std::atoi(argv[1]);
  d.to_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) return 64;
    d.uris.emplace_back(uri);
    g_free(uri);
  }
  d.dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int ev, err, major, minor;
  if (!XTestQueryExtension(d.dpy, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "qv-drag-source: no XTEST extension\n");
    return 2;
  }

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(d.window), 160, 100);
  gtk_window_move(GTK_WINDOW(d.window), d.from_x - 80, d.from_y - 50);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(d.window, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(d.window, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : d.uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);
  g_signal_connect(d.window, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     d.ended = true;
                     // Let the target's answer to the drop arrive before going.
                     g_timeout_add(300, [](gpointer) -> gboolean {
                       gtk_main_quit();
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                   }),
                   nullptr);
  g_signal_connect(d.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     g_timeout_add(300, [](gpointer) -> gboolean {
                       g_timeout_add(40, tick, &d);
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                     return FALSE;
                   }),
                   nullptr);
  g_timeout_add_seconds(20, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(d.window);
  gtk_main();
  return d.ended ? 0 : 2;
}
