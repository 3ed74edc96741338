// A small login manager for tests, in a thread of its own on a private bus: it owns
// "org.freedesktop.login1", answers the user object's "Display" with the graphical
// session's path ("/" for none) and sends the signals a test asks for.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.h"

namespace test_bus {

// Two threads share this object: the test's, which constructs, emits and destroys, and the one
// running serve, which drives the main loop and answers property reads. Once the constructor
// returns, the bus name is held, so code under test can look for it at once. session_ does not
// change after construction, so the service thread reads it without a lock.
class FakeLoginManager {
 public:
  // `session` is the graphical session's object path the user object reports ("/" for none).
  FakeLoginManager(const std::string& address, std::string session) : session_(std::move(session)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock l(mu_);
    // The predicate also covers a thread that finished its set-up before this wait began. loop_ is
    // written before ready_, so it can be used from here on too.
    cv_.wait(l, [&] { return ready_; });
    if (!bus_) {
      l.unlock();
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread ends the process, hence the join here.
      thread_.join();
      throw util::Error("fake login manager: no bus or name");
    }
  }
  ~FakeLoginManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  void emit(const char* path, const char* iface, const char* member, GVariant* body) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, iface, member, body, nullptr);
    // Blocks until the signal is written out, so it is not still queued when emit returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // GDBus calls a registered object's handlers in the context that was thread-default at
    // registration, so this comes first for the getter to run in this loop.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.User'>"
        "<property name='Display' type='(so)' access='read'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer p) -> GVariant* {
          auto* self = static_cast<FakeLoginManager*>(p);
          // A session of "/" answers the pair ("", "/"); a path such as "/x" answers ("c2", "/x").
          return g_variant_new("(so)", self->session_ == "/" ? "" : "c2", self->session_.c_str());
        },
        nullptr, {}};
    // Registered before the name is requested, so a client that sees the name also finds the
    // object.
    bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/login1/user/self", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr) > 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 answer = 0;
      if (r) g_variant_get(r, "(u)", &answer), g_variant_unref(r);
      // Reply 1 means primary owner; a failed call leaves answer at 0 and counts as a refusal.
      ok = answer == 1;
    }
    {
      std::lock_guard l(mu_);
      if (ok) bus_ = bus;
      ready_ = true;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }

  std::string session_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace test_bus
