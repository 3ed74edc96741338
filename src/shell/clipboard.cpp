// The desktop clipboard's text.
#include "shell/shell_impl.h"

namespace shell {

// The size is passed in bytes, so GTK doesn't look for the end itself.
void Shell::clipboard_set_text(const std::string& text) {
  Impl* impl = impl_.get();
  on_main(impl->main_id, [&text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  });
}

void Shell::clipboard_clear() {
  Impl* impl = impl_.get();
  on_main(impl->main_id, [] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // gtk_clipboard_clear acts only on contents this process owns, so empty text is set first to
    // take ownership from another program.
    gtk_clipboard_set_text(cb, "", 0);
    gtk_clipboard_clear(cb);
  });
}

std::optional<std::string> Shell::clipboard_text() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, []() -> std::optional<std::string> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Runs the main loop while it waits for the owner, so other handlers can run meanwhile. Null,
    // meaning no text, stays distinct from empty text.
    gchar* t = gtk_clipboard_wait_for_text(cb);
    if (!t) return std::nullopt;
    std::string out = t;
    g_free(t);
    return out;
  });
}

}  // namespace shell
