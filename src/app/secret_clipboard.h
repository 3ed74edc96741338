// The clipboard that forgets secrets: the copied text is cleared after a delay, but only
// while the clipboard still holds exactly that text and no newer secret copy happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/app_handle.h"

namespace app {

// Copies `text` and starts the clearer thread ("seconds" 0 counts as 1). Throws the
// clipboard's error when the write fails (the pending clear of an earlier copy is then
// superseded all the same). `app` must outlive the delay (it lives for the process).
void secret_clipboard_copy(ipc::AppHandle& app, std::string text, std::uint64_t seconds);

// Clears the latest secret copy at once when the clipboard still holds it (the app quits:
// the desktop's clipboard manager takes what the clipboard holds as the app exits), and
// stops its clearer. Call on the main thread; does nothing without a pending secret.
void secret_clipboard_forget(ipc::AppHandle& app);

// Tests: called by each clearer when it ends.
void set_secret_clipboard_done_hook(std::function<void()> hook);

}  // namespace app
