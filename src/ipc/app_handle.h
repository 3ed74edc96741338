// What commands see of the running application: its windows, the desktop helpers and the
// exit request. The GTK shell implements it; headless runs have none (the handle is null).
//
// Every member may be called from any thread. Calls that touch windows or the desktop are
// carried out on the main thread; from another thread they wait for it to finish there.
// Failures throw util::Error with the shell's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/events.h"

namespace ipc {

// The paper and margins of a print request: "a4" or "letter", the same margin on all four
// sides.
struct PageSetup {
  std::string size;
  int margin_mm = 20;
  bool operator==(const PageSetup&) const = default;
};

// One window, as a command sees the window of its call.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Hands a print request for the current page to the shell (shows the print dialog);
  // with a page set-up, the print operation takes it as its own.
  virtual void print(const std::optional<PageSetup>& page) = 0;
  // Prints a document of the page's making (HTML text) on its own instead of the window's
  // page: laid out for paper by itself, under the page's content policy and its own, with
  // no script of it running. Shows the print dialog over this window.
  virtual void print_document(const std::string& html, const std::optional<PageSetup>& page) = 0;
};

// A web-view window to create: `path` is a path inside the embedded page, with an optional
// fragment ("index.html#docwindow").
struct WindowOptions {
  std::string label;
  std::string path;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

enum class ConfirmKind { Info, Warning, Error };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to the pages of the windows.
  virtual util::Events& events() = 0;
  // Listens to an event the pages emit (window-to-window events reach native code too);
  // answers the listener's id (never 0) for `unlisten`.
  virtual std::uint64_t listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) = 0;
  // Removes a listener; an unknown id is ignored. The handler may still be running.
  virtual void unlisten(std::uint64_t id) = 0;

  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Brings the window to the front; throws when it doesn't exist.
  virtual void focus_window(std::string_view label) = 0;
  // Throws "a window with label `{}` already exists" when the label is in use.
  virtual void create_window(const WindowOptions& options) = 0;
  // Destroys without a close request; a missing window is skipped.
  virtual void destroy_window(std::string_view label) = 0;

  // Asks the event loop to exit; no code means "the shell decided" (last window gone).
  virtual void request_exit(std::optional<int> code) = 0;

  // Desktop helpers.
  virtual void open_url(const std::string& url) = 0;
  virtual void reveal_path(const std::filesystem::path& path) = 0;
  // Modal yes/no question parented to `parent` (or to no window); true for OK. Never call
  // it on the main thread: it waits for the user.
  virtual bool confirm(Window* parent, const std::string& title, const std::string& message, ConfirmKind kind) = 0;
  virtual void clipboard_set_text(const std::string& text) = 0;
  virtual void clipboard_clear() = 0;
  // The clipboard's current text, or none.
  virtual std::optional<std::string> clipboard_text() = 0;
};

}  // namespace ipc
