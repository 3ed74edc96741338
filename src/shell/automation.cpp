// Test builds only: what WebDriver tests need beyond WebDriver (answering dialogs, window
// geometry, clicks as the X server delivers them). Shipped builds compile these to nothing.
#include "shell/shell_impl.h"

#include <optional>
#include <string>

#include "shell/lifecycle.h"
#include "util/error.h"

namespace shell {

namespace {
// Holds the PEM text for the process. An empty optional means no test certificate was given, and
// allow_automation then adds no exception.
std::optional<std::string>& web_test_certificate() {
  static std::optional<std::string> pem;
  return pem;
}
}  // namespace

// Must run before allow_automation, which reads the certificate once; a later call changes nothing
// for a context already set up.
void set_web_test_certificate(std::string pem) { web_test_certificate() = std::move(pem); }

void Shell::Impl::allow_automation() {
#ifdef QV_TEST_AUTOMATION
  // Without this switch WebKit refuses a driver's session on the context.
  webkit_web_context_set_automation_allowed(context, TRUE);
  if (const auto& pem = web_test_certificate()) {
    GError* err = nullptr;
    // The length -1 tells GLib that the text ends at its NUL. Text that doesn't parse gives null
    // and sets err, which is freed below; setup goes on without the exception.
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem->c_str(), -1, &err);
    if (cert) {
      // The exception covers this one certificate on this one host; other hosts are still checked
      // as usual.
      webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
      g_object_unref(cert);
    } else {
      g_clear_error(&err);
    }
  }
  // The callbacks are C function pointers, so the lambdas capture nothing and get the Impl as user
  // data. The Impl must therefore outlive both the context's and the session's signals.
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                     auto* impl = static_cast<Shell::Impl*>(p);
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, impl->config.product.c_str());
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                        auto* impl = static_cast<Shell::Impl*>(p);
                                        // The driver can ask before the loop's first idle
                                        // made the main window: make it now.
                                        ShellWindow* w = impl->find(impl->config.main_window.label);
                                        // A driver's view is the main window's own, so tests drive
                                        // the real window; an existing one is reused rather than
                                        // made twice.
                                        if (!w) {
                                          try {
                                            w = &impl->make_window(impl->config.main_window);
                                          } catch (const util::Error&) {
                                            // An exception must not pass through GLib's C frames,
                                            // so a window that can't be made becomes a null view.
                                            return nullptr;
                                          }
                                        }
                                        return w->view;
                                      }),
                                      impl);
                   }),
                   this);
#endif
}

// Answers the newest dialog that show_message has put in `dialogs`; file choosers aren't in that
// list. Returns false when none is open, so a test can try again until one appears.
bool Shell::answer_open_dialog(bool ok) {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, ok] {
    if (impl->dialogs.empty()) return false;
    GtkWidget* d = impl->dialogs.back();
    if (ok) {
      // This runs show_message's response handler at once, which destroys the dialog and so takes
      // it out of `dialogs`; `d` must not be used afterwards.
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    } else {
      // As the window manager's close button does.
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      // The event owns a reference to its window, which gdk_event_free gives back, hence the extra
      // ref here.
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d)));
      ev->any.send_event = TRUE;
      // GtkDialog turns the delete event into a response other than OK, so the dialog's callback
      // gets false.
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    return true;
  });
}

// Gives width, height, minimum width and minimum height in that order: a 900 by 600 window with a
// minimum of 400 by 300 gives {900, 600, 400, 300}. An unknown label gives nullopt.
std::optional<std::array<int, 4>> Shell::window_geometry(std::string_view label) {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, l = std::string(label)]() -> std::optional<std::array<int, 4>> {
    ShellWindow* w = impl->find(l);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return std::array<int, 4>{width, height, w->min_width, w->min_height};
  });
}

#ifdef QV_TEST_AUTOMATION
namespace {

// The visible toplevel of a type, the newest when there are several.
GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    auto* wdg = GTK_WIDGET(it->data);
    // The loop goes on after a match, so the last visible one in GTK's list wins.
    if (G_TYPE_CHECK_INSTANCE_TYPE(wdg, type) && gtk_widget_get_visible(wdg)) found = wdg;
  }
  // The list is ours to free, the widgets in it are not.
  g_list_free(all);
  return found;
}

// The first widget of a type inside `w`, depth first.
GtkWidget* find_descendant(GtkWidget* w, GType type) {
  // The widget itself counts as a match, before its children are looked at.
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  // `!found` ends the walk at the first match, so later siblings aren't searched.
  for (GList* it = children; it && !found; it = it->next) found = find_descendant(GTK_WIDGET(it->data), type);
  g_list_free(children);
  return found;
}

}  // namespace
#endif

// Made to be called repeatedly. Null means no chooser is open; otherwise the result describes it,
// and "answered" turns true on the call that closes it. With paths, one call selects them and a
// later one, seeing them selected, accepts. Without paths the chooser is cancelled.
nlohmann::ordered_json Shell::answer_file_dialog(const std::optional<std::vector<std::string>>& paths) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, &paths]() -> nlohmann::ordered_json {
    // GtkFileChooserNative, which file_dialog opens, shows this widget when it runs inside the
    // process; a chooser shown by the desktop portal isn't found here.
    GtkWidget* d = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (!d) return nullptr;
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    // Takes over a string GTK allocated: copies it, frees it and turns null into "".
    auto text = [](gchar* t) {
      std::string out = t ? t : "";
      g_free(t);
      return out;
    };
    GtkFileChooserAction action = gtk_file_chooser_get_action(fc);
    // The name is read for a save alone, since GTK has no current name to give in the open modes.
    nlohmann::ordered_json state = {
        {"answered", false},
        {"title", std::string(gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "")},
        {"action", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                   : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                     : "open"},
        {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(fc))},
        {"folder", text(gtk_file_chooser_get_current_folder(fc))},
        {"name", action == GTK_FILE_CHOOSER_ACTION_SAVE ? text(gtk_file_chooser_get_current_name(fc)) : ""},
        {"filters", nlohmann::ordered_json::array()}};
    GSList* filters = gtk_file_chooser_list_filters(fc);
    for (GSList* it = filters; it; it = it->next) {
      // GTK 3 has no getter for a filter's patterns, so they are read from its serialized form: a
      // name and a list of (kind, text) rules. "Images" with *.png arrives as ("Images", [(0,
      // "*.png")]).
      GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(it->data));
      const gchar* name = nullptr;
      GVariantIter* rules = nullptr;
      // `name` points into `v`, so `v` may be released only after the name is copied into the
      // state; `rules` is a separate iterator to free.
      g_variant_get(v, "(&sa(us))", &name, &rules);
      nlohmann::ordered_json patterns = nlohmann::ordered_json::array();
      // Kind 0 is a glob pattern; rules of other kinds, such as MIME types, are left out.
      guint32 kind = 0;
      const gchar* pattern = nullptr;
      while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern))
        if (kind == 0) patterns.push_back(pattern);
      g_variant_iter_free(rules);
      state["filters"].push_back({{"name", name ? name : ""}, {"patterns", patterns}});
      g_variant_unref(v);
    }
    g_slist_free(filters);
    // A chooser asked to start in a folder is ready once it shows that folder.
    std::string shown_folder = state["folder"];
    // file_dialog stored this folder when it opened the chooser. Trailing slashes go because the
    // shown folder comes without them: "/tmp/" becomes "/tmp", while "/" stays.
    std::optional<std::string> asked = impl->chooser_folder;
    while (asked && asked->size() > 1 && asked->back() == '/') asked->pop_back();
    state["ready"] = gtk_widget_get_mapped(d) && (!asked || *asked == shown_folder);
    // Before this point a selection could be lost when the start folder finishes loading, so
    // nothing is touched and the caller asks again.
    if (!state["ready"]) return state;

    if (!paths) {
      // Cancels as the window's close button would; file_dialog's handler then sees a response
      // other than accept and passes on no paths.
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d)));
      ev->any.send_event = TRUE;
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      state["answered"] = true;
      return state;
    }
    std::vector<std::string> now;
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = files; it; it = it->next) {
      now.push_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    // This is the selection as found, before the code below changes it.
    state["selected"] = now;
    std::vector<std::string> wanted = *paths;
    // Both lists are sorted so that the order of picking doesn't matter: b, a matches a, b.
    std::sort(now.begin(), now.end());
    std::sort(wanted.begin(), wanted.end());
    if (now == wanted) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      state["answered"] = true;
      return state;
    }
    // Select them; the chooser shows them once their folder has loaded.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !paths->empty()) {
      // A save takes the first path alone and splits it: "/tmp/a.pdf" becomes folder "/tmp" and
      // name "a.pdf".
      std::filesystem::path p = paths->front();
      gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      // As a user picking in the list: the chooser answers the list's selection while the
      // list has the focus (else the text of its location entry).
      // Selecting a file moves the list's cursor there, which drops the earlier selection;
      // the rows picked before are added back, as a Ctrl-click would keep them.
      GtkWidget* list = find_descendant(d, GTK_TYPE_TREE_VIEW);
      if (list) gtk_widget_grab_focus(list);
      // Clears what an earlier call or the user had selected, so that the result can equal the
      // wanted paths exactly.
      gtk_file_chooser_unselect_all(fc);
      // Owns its tree paths. Each round appends copies of the rows then selected, earlier ones
      // included, so three files can leave 1, then 3, then 6 entries; selecting a row twice does
      // no harm, and each copy is freed once below.
      std::vector<GtkTreePath*> picked;
      for (const std::string& p : *paths) {
        gtk_file_chooser_select_filename(fc, p.c_str());
        if (!list) continue;
        GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
        for (GtkTreePath* earlier : picked) gtk_tree_selection_select_path(sel, earlier);
        GList* rows = gtk_tree_selection_get_selected_rows(sel, nullptr);
        for (GList* it = rows; it; it = it->next) picked.push_back(static_cast<GtkTreePath*>(it->data));
        // Frees the list cells alone, as the paths now belong to `picked`.
        g_list_free(rows);
      }
      for (GtkTreePath* path : picked) gtk_tree_path_free(path);
    }
    // "answered" is still false here: the next call checks whether the selection has taken hold.
    return state;
  });
#else
  return nullptr;
#endif
}

// Also called repeatedly: a call that finds other settings applies the wanted ones and returns
// false, and a later call that finds them in force presses OK and returns true.
bool Shell::answer_print_dialog(const std::filesystem::path& pdf) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [&pdf] {
    // Looking the type up by name gives 0 until GTK has registered it, which means no print dialog
    // has been made yet.
    GType type = g_type_from_name("GtkPrintUnixDialog");
    GtkWidget* d = type ? visible_toplevel(type) : nullptr;
    if (!d) return false;
    // The untranslated name of GTK's file printer; the comparison below depends on the dialog
    // showing it in this form.
    const char* file_printer = "Print to File";
    GObject* selected = nullptr;  // a GtkPrinter
    // Gives a new reference, or null while no printer is selected.
    g_object_get(d, "selected-printer", &selected, nullptr);
    std::string name;
    if (selected) {
      gchar* n = nullptr;
      g_object_get(selected, "name", &n, nullptr);
      name = n ? n : "";
      g_free(n);
      g_object_unref(selected);
    }
    std::string uri = "file://" + pdf.string();
    if (name == file_printer) {
      GtkPrintSettings* current = nullptr;
      g_object_get(d, "print-settings", &current, nullptr);
      const char* out = current ? gtk_print_settings_get(current, GTK_PRINT_SETTINGS_OUTPUT_URI) : nullptr;
      // `out` belongs to `current`, so the comparison has to come before the unref.
      bool ready = out && uri == out;
      if (current) g_object_unref(current);
      if (ready) {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        return true;
      }
    }
    // Not set up yet: ask for the file printer, PDF and the wanted target, and leave the answer to
    // a later call, once the dialog has selected the printer.
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, file_printer);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
    g_object_set(d, "print-settings", settings, nullptr);
    g_object_unref(settings);
    return false;
  });
#else
  return false;
#endif
}

// Sends a left click at x, y, measured in the view's own window. False means the label is unknown
// or the view has no GDK window yet.
bool Shell::click_view(std::string_view label, int x, int y, const std::vector<std::string>& modifiers) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [&] {
    ShellWindow* w = impl->find(label);
    if (!w) return false;
    GtkWidget* view = GTK_WIDGET(w->view);
    GdkWindow* target = gtk_widget_get_window(view);
    if (!target) return false;
    // Modifiers add up, and names not listed here are ignored.
    guint state = 0;
    for (const std::string& m : modifiers) {
      if (m == "ctrl") state |= GDK_CONTROL_MASK;
      if (m == "shift") state |= GDK_SHIFT_MASK;
      if (m == "alt") state |= GDK_MOD1_MASK;
      if (m == "meta") state |= GDK_META_MASK | GDK_SUPER_MASK;
    }
    // GTK expects pointer events to carry a device, so the seat's pointer is attached to each one.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gtk_widget_grab_focus(view);
    // The motion comes first so that the page sees the pointer arrive before the button goes down.
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      if (type == GDK_MOTION_NOTIFY) {
        ev->motion.window = GDK_WINDOW(g_object_ref(target));
        ev->motion.send_event = TRUE;
        ev->motion.time = GDK_CURRENT_TIME;
        ev->motion.x = x;
        ev->motion.y = y;
        ev->motion.state = state;
      } else {
        ev->button.window = GDK_WINDOW(g_object_ref(target));
        ev->button.send_event = TRUE;
        ev->button.time = GDK_CURRENT_TIME;
        ev->button.x = x;
        ev->button.y = y;
        ev->button.button = 1;
        // X reports the state from just before an event, so a release still has button 1 down
        // while the press does not.
        ev->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
      }
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    return true;
  });
#else
  return false;
#endif
}

}  // namespace shell
