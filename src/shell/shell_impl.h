// The shell's own parts, shared by the files it is made of: the main-thread helpers, one
// window, and the state of the running shell. Everything here belongs to the main thread
// unless a member says otherwise; other threads reach it only through `on_main` and
// `post_main`.
//
// The shell is split by concept: shell.cpp (start, hooks, the loop, exit, desktop
// helpers), windows.cpp (windows and the own scheme), messages.cpp (the page's IPC and
// events), plugins.cpp (the shell's own commands), dialogs.cpp, print.cpp, clipboard.cpp
// and automation.cpp (test builds only).
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/drag_drop.h"
#include "shell/shell.h"

namespace shell {

// Runs `f` on the main thread and waits for it (inline when already there).
template <typename F>
auto on_main(std::thread::id main_id, F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == main_id) return f();
  auto task = new std::packaged_task<R()>(std::move(f));
  auto fut = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::packaged_task<R()>*>(p); });
  return fut.get();
}

// Posts `f` to the main thread without waiting.
inline void post_main(std::function<void()> f) {
  auto fn = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

inline std::string dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

// One window: a GtkWindow holding one web view with its own content manager.
class ShellWindow final : public ipc::Window {
 public:
  ShellWindow(Shell::Impl* impl, std::string label) : impl_(impl), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void print(const std::optional<ipc::PageSetup>& page) override;
  void print_document(const std::string& html, const std::optional<ipc::PageSetup>& page) override;

  Shell::Impl* impl_;
  std::string label_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool alive = true;
  // Set by the page while it has something to keep (unsaved documents): a close request
  // then only tells the page ("shell://close-requested"), which destroys the window itself.
  // A new page load lets go of it. The main window's page (a message being written) only
  // gets the chance to save: it lets go and closes again, or the quit goes on after
  // ShellConfig::main_close_grace_ms (`main_close_asked` meanwhile).
  bool hold_close = false;
  bool main_close_asked = false;
  int min_width = 0, min_height = 0;
  DragTracker drag;  // files dragged in from outside the app
  GdkDragContext* drag_context = nullptr;  // the current one of those drags, held
};

struct Shell::Impl {
  Shell* self = nullptr;
  ShellConfig config;
  std::thread::id main_id = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;  // main thread only
  std::vector<std::unique_ptr<ShellWindow>> closed;  // kept so late answers find them
  std::function<void()> setup_hook;
  std::function<void(ipc::Window&, WindowEvent)> window_hook;
  std::function<void(RunEvent, std::optional<int>)> run_hook;
  InvokeHandler invoke;
  NavigationHandler navigate;
  Opener opener;
  std::mutex listen_mu;
  // By id: the event and its handler.
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const nlohmann::ordered_json&)>>> listeners;
  std::uint64_t next_listener = 1;
  bool exiting = false;
  int exit_code = 0;
  std::vector<GtkWidget*> dialogs;  // open confirm dialogs, newest last
  std::vector<std::string> print_outcomes;  // "finished" or "failed: {text}", per request
  // Documents being printed on their own, by their path under the own scheme.
  std::map<std::string, std::string, std::less<>> print_documents;
  std::optional<std::string> chooser_folder;  // where the newest file chooser was asked to start

  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void make_context();
  ShellWindow& make_window(const ipc::WindowOptions& options);
  void on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(ShellWindow& w, const std::string& event, const nlohmann::ordered_json& payload);
  // Asks the web process of the window's page to collect its script garbage once the page
  // is quiet (after a long answer; web_process.h).
  void collect_page_garbage(const std::string& label);
  // Tells the page of the files dragged onto its web view from outside the app.
  void watch_drops(ShellWindow& w);
  void page_emit(const std::optional<std::string>& target, const std::string& event, const nlohmann::ordered_json& payload);
  void serve(WebKitURISchemeRequest* request);
  void do_exit(std::optional<int> code);
  void show_message(ShellWindow* parent, const std::string& title, const std::string& message, ipc::ConfirmKind kind,
                    bool ok_cancel, std::function<void(bool)> done);
  void file_dialog(ShellWindow& w, bool save, const nlohmann::ordered_json& args, ipc::Reply respond);
  void plugin_call(ShellWindow& w, const std::string& cmd, const nlohmann::ordered_json& args, ipc::Reply respond);
  // Test builds: lets WebDriver sessions drive the windows (automation.cpp); else nothing.
  void allow_automation();
};

}  // namespace shell
