/*
 * Listens on a message bus, from a thread of its own, for the login manager's signals and detaches
 * the drive when the computer is about to sleep or the user's session locks. The thread finds the
 * session path, subscribes, then sits in a GLib main loop until the connection closes. The stored
 * setting is asked for at each trigger, so a change counts from the next signal without a restart.
 */
#include "drive/sleep_watch.h"

#include <gio/gio.h>

#include <mutex>
#include <thread>

namespace drive {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";

// The object path of the user's graphical session, from the "Display" property of the
// login manager's user object: none when it can't be read or is "/" (no graphical session).
std::optional<std::string> session_path(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, kLogin, "/org/freedesktop/login1/user/self",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return std::nullopt;
  std::optional<std::string> out;
  GVariant* v = nullptr;
  // This hands out a new reference to the inner value, released below; the path read from it with
  // "&o" is only borrowed, so it is copied into `out` before that release.
  g_variant_get(r, "(v)", &v);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(so)"))) {
    const gchar* path = nullptr;
    g_variant_get(v, "(&s&o)", nullptr, &path);
    if (path && std::string_view(path) != "/") out = path;
  }
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Whether one signal of the login manager asks the drive to go.
bool is_trigger(std::string_view member, std::string_view object_path, const std::optional<std::string>& session,
                GVariant* body) {
  // With no known session a lock never triggers, whereas sleep below still does, as it concerns
  // the whole computer.
  if (member == "Lock") return session && object_path == *session;
  if (member == "PrepareForSleep") {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) return false;
    gboolean sleeping = FALSE;
    g_variant_get(body, "(b)", &sleeping);
    // True is sent before sleeping and false after waking, so waking doesn't detach.
    return sleeping;
  }
  if (member == "PropertiesChanged") {
    if (!session || object_path != *session) return false;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return false;
    GVariant* changed = g_variant_get_child_value(body, 1);
    // Null when the property is not among the changed ones or isn't a boolean; an unlock carries
    // false and so doesn't trigger.
    GVariant* hint = g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN);
    bool locked = hint && g_variant_get_boolean(hint);
    if (hint) g_variant_unref(hint);
    g_variant_unref(changed);
    return locked;
  }
  return false;
}

struct Watch {
  SleepHooks hooks;
  std::optional<std::string> session;
  GMainLoop* loop = nullptr;
};

void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member, GVariant* body,
               gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (is_trigger(member ? member : "", path ? path : "", w->session, body)) {
    std::optional<std::string> setting;
    // Exceptions stop here and around the detach, because they must not unwind through GLib's C
    // frames. A setting that can't be read counts as off.
    try {
      if (w->hooks.detach_sleep_setting) setting = w->hooks.detach_sleep_setting();
    } catch (...) {
    }
    if (setting && *setting == "1" && w->hooks.detach_all) {
      try {
        w->hooks.detach_all();
      } catch (...) {
      }
    }
  }
  if (w->hooks.handled) w->hooks.handled();
}

void run(const std::string& address, SleepHooks hooks) {
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at subscription time, so
  // this must come first; `on_signal` then runs on this thread, inside the loop.
  g_main_context_push_thread_default(ctx);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus) {
    Watch w{std::move(hooks), session_path(bus), g_main_loop_new(ctx, FALSE)};
    // Losing the bus then ends this watcher only, not the process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Every signal the login manager sends; the member decides what it means.
    guint sub = g_dbus_connection_signal_subscribe(bus, kLogin, nullptr, nullptr, nullptr, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &w, nullptr);
    gulong closed = g_signal_connect_swapped(bus, "closed", G_CALLBACK(g_main_loop_quit), w.loop);
    // One round trip to the bus: the match rule stands once it is answered.
    GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);
    if (sub && !g_dbus_connection_is_closed(bus)) {
      if (w.hooks.ready) w.hooks.ready();
      g_main_loop_run(w.loop);
    }
    // Both callbacks are removed before the connection is closed and the loop released, since they
    // hold bare pointers to `w` on this stack and to its loop.
    if (sub) g_dbus_connection_signal_unsubscribe(bus, sub);
    g_signal_handler_disconnect(bus, closed);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_main_loop_unref(w.loop);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace

void start_sleep_watcher(std::string address, SleepHooks hooks) {
  try {
    std::thread([address = std::move(address), hooks = std::move(hooks)]() mutable {
      run(address, std::move(hooks));
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the drive does not react to sleep or lock.
  }
}

void watch_sleep(SleepHooks hooks) {
  static std::once_flag once;
  // Only the first call counts: later hooks are dropped, and a failed address lookup is not tried
  // again.
  std::call_once(once, [&] {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address) return;
    start_sleep_watcher(address, std::move(hooks));
    g_free(address);
  });
}

}  // namespace drive
