// The shell's own commands, "plugin:<plugin>|<command>": events, opener, dialogs, the window.
#include "shell/shell_impl.h"

#include "ipc/failure.h"
#include "shell/nav_guard.h"
#include "util/error.h"

namespace shell {

// Matches the command against whole names, one branch after another; the first match ends the
// call. The two dialog kinds pass the reply on to the code that shows the dialog, while the other
// branches answer here. What a branch throws ends in the handlers at the bottom, so a failed
// command still gets an answer.
void Shell::Impl::plugin_call(ShellWindow& w, const std::string& cmd, const nlohmann::ordered_json& args, ipc::Reply respond) {
  auto text = [&](const char* key) -> std::string {
    // The key must be known to exist before args[key], as reading a missing key of a const JSON
    // object is undefined. The error drops the first seven characters, "plugin:", so
    // "plugin:event|emit" is named "event|emit".
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
      throw util::Error(std::string("invalid args `") + key + "` for command `" + cmd.substr(7) + "`");
    return args[key].get<std::string>();
  };
  try {
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
      std::optional<std::string> target;
      if (cmd == "plugin:event|emit_to") target = text("target");
      // A missing payload goes out as JSON null, whereas a missing event name is an error.
      nlohmann::ordered_json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::ordered_json(nullptr);
      page_emit(target, text("event"), payload);
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:opener|open_url") {
      std::string url = text("url");
      auto parts = parse_url_parts(url);
      if (!parts || !(parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "mailto" ||
                      parts->scheme == "tel"))
        throw util::Error("refusing to open " + url);
      self->open_url(url);
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:app|version") return respond(ipc::Answer::success(config.version));
    if (cmd == "plugin:app|name") return respond(ipc::Answer::success(config.product));
    if (cmd == "plugin:app|identifier") return respond(ipc::Answer::success(config.identifier));
    if (cmd == "plugin:app|shell_version") {
      // These calls report the WebKitGTK library loaded at run time, not the headers the shell was
      // built with.
      return respond(ipc::Answer::success(std::to_string(webkit_get_major_version()) + "." +
                                          std::to_string(webkit_get_minor_version()) + "." +
                                          std::to_string(webkit_get_micro_version())));
    }
    if (cmd == "plugin:window|close") {
      // As the window manager's close button: the close-requested event runs.
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.window)));
      ev->any.send_event = TRUE;
      // Answered before the event runs, since its handling may destroy the window whose page is
      // waiting.
      respond(ipc::Answer::success(nullptr));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      return;
    }
    if (cmd == "plugin:window|destroy") {
      respond(ipc::Answer::success(nullptr));
      // Destroying the widget sends no delete event, so unlike close this doesn't ask the page
      // first.
      gtk_widget_destroy(w.window);
      return;
    }
    if (cmd == "plugin:window|hold_close") {
      // The main window's close quits the application: held, it waits for the page only so
      // long (windows.cpp).
      w.hold_close = args.is_object() && args.value("value", false);
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:window|set_focus") {
      gtk_window_present(GTK_WINDOW(w.window));
      return respond(ipc::Answer::success(nullptr));
    }
    // GTK's gboolean is an int; without the cast the page would get 1 or 0 instead of true or
    // false.
    if (cmd == "plugin:window|is_focused")
      return respond(ipc::Answer::success(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window)))));
    if (cmd == "plugin:window|title") {
      const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
      // GTK gives null for a window without a title, which std::string can't be built from.
      return respond(ipc::Answer::success(std::string(t ? t : "")));
    }
    if (cmd == "plugin:window|is_fullscreen") {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      // A window not yet realized has no GdkWindow and counts as not fullscreen.
      bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      return respond(ipc::Answer::success(full));
    }
    if (cmd == "plugin:window|set_fullscreen") {
      // Without a value this means false. One that isn't a boolean makes value() throw, which the
      // last handler answers.
      bool on = args.is_object() && args.value("value", false);
      // Both calls only ask the window manager, so is_fullscreen may give the old state just after
      // the answer.
      if (on) gtk_window_fullscreen(GTK_WINDOW(w.window));
      else gtk_window_unfullscreen(GTK_WINDOW(w.window));
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:dialog|message") {
      std::string message = text("message");
      // text() has thrown by now unless args is an object, so value() needs no check of its own
      // here.
      std::string title = args.value("title", config.product);
      std::string kind = args.value("kind", "info");
      bool ok_cancel = args.value("buttons", "ok") == "ok_cancel";
      // An unknown kind is shown as Info. The callback holds its own copy of the reply, so it can
      // answer after this call has returned.
      show_message(&w, title, message, kind == "warning" ? ipc::ConfirmKind::Warning
                                       : kind == "error" ? ipc::ConfirmKind::Error
                                                         : ipc::ConfirmKind::Info,
                   ok_cancel, [respond](bool ok) { respond(ipc::Answer::success(ok)); });
      return;
    }
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
      file_dialog(w, cmd == "plugin:dialog|save", args, respond);
      return;
    }
    respond(ipc::Answer::error("Command " + cmd + " not found"));
  } catch (const util::Error& e) {
    respond(ipc::failure_answer(cmd, e));
  } catch (const std::exception& e) {
    // Takes the JSON library's type errors among others, for example when "title" is sent as the
    // number 5.
    respond(ipc::failure_answer(cmd, e));
  }
}

}  // namespace shell
