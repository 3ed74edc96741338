// The drive's handle on the application, made from a command's states and the shell: the
// drive's threads keep a copy, so it only names objects that live as long as the process.
#pragma once

#include "drive/mod.h"
#include "ipc/app_handle.h"
#include "ipc/registry.h"

namespace app {

inline drive::App drive_app(const ipc::Services& s, ipc::AppHandle* shell = nullptr) {
  drive::App a;
  a.drive = s.drive;
  a.store = s.store;
  a.spool = s.spool;
  a.crypto = s.crypto;
  a.http = s.http;
  a.events = s.events;
  if (shell) {
    a.page.listen = [shell](std::string event, std::function<void()> handler) {
      return shell->listen(std::move(event), [h = std::move(handler)](const nlohmann::ordered_json&) { h(); });
    };
    a.page.unlisten = [shell](std::uint64_t id) { shell->unlisten(id); };
  }
  return a;
}

}  // namespace app
