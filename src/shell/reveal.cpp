/*
 * Turns a path into a file URI and asks the file manager over D-Bus to show it; when that fails,
 * the URI of its folder goes to the caller's opener. The path is converted first, so a bad one
 * throws before the bus is used. The calls block the calling thread, the file manager's answer for
 * at most the timeout in the options.
 */
#include "shell/reveal.h"

#include <gio/gio.h>

#include "util/error.h"

namespace shell {

std::string file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) throw util::Error("invalid path");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) throw util::Error("invalid path");
  std::string out = uri;
  g_free(uri);
  return out;
}

std::string folder_uri(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  std::string out = file_uri(folder.empty() ? std::filesystem::path("/") : folder);
  if (out.back() != '/') out += '/';
  return out;
}

namespace {

// True when the file manager took the request.
bool show_items(const std::string& uri, const RevealOptions& options) {
  GError* err = nullptr;
  GDBusConnection* bus = nullptr;
  if (options.bus_address) {
    bus = g_dbus_connection_new_for_address_sync(
        options.bus_address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  } else {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  }
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // The "^as" format reads the array up to the closing nullptr.
  const gchar* items[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, options.timeout_ms, nullptr,
      &err);
  // Only a connection opened here is closed. The session bus connection is shared by the whole
  // process, so just the reference is dropped.
  if (options.bus_address) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_clear_error(&err);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

void reveal_in_file_manager(const std::filesystem::path& path,
                            const std::function<void(const std::string&)>& open_folder, const RevealOptions& options) {
  std::string uri = file_uri(path);
  if (show_items(uri, options)) return;
  open_folder(folder_uri(path));
}

}  // namespace shell
