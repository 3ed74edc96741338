// The window shell over GTK 3 and WebKitGTK: windows by label sharing one web context,
// the embedded page served under the own scheme, IPC with promise replies, events to the
// pages, and the desktop helpers. Platform only: it knows no store, key or service.
//
// Threads: the shell lives on the main thread (the one that calls `run`). Every
// AppHandle and Events member may be called from any thread; work that touches GTK is
// marshalled to the main thread with g_main_context_invoke.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "ipc/app_handle.h"
#include "ipc/dispatcher.h"
#include "util/events.h"

namespace shell {

struct ShellConfig {
  std::string product = "Quorvelle";
  std::string version;
  std::string identifier;
  ipc::WindowOptions main_window{"main", "index.html", "Quorvelle", 1100, 720, 800, 600};
  // Where the page's files come from: the compiled-in resources under this prefix...
  std::string resource_prefix = "/com/quorvelle/page";
  // ...or, in test builds only, a directory.
  std::optional<std::filesystem::path> page_dir;
  std::string content_security_policy;
  std::filesystem::path data_dir;  // web view storage goes below it ("webkit")
  bool dev_build = false;
  bool automation = false;  // test builds only: allow WebDriver sessions
  // A user style sheet every window's page gets (the font stacks narrowed to the machine's
  // families, ui_fonts.h), made on a thread while the shell starts. A window waits for it a
  // little and goes without it after that; an empty sheet is none.
  std::shared_future<std::string> page_style;
  // How long a held close of the main window waits for its page to let go: the page's own
  // wait for a draft to save (15 s) and a little more. Test builds may shorten it.
  unsigned main_close_grace_ms = 17'000;
};

enum class WindowEvent { CloseRequested, Destroyed };
enum class RunEvent { ExitRequested, Exit };

using InvokeHandler = std::function<bool(const std::string& name, std::shared_ptr<const nlohmann::ordered_json> args,
                                         ipc::Repeats repeats, ipc::Window* window, ipc::Reply reply)>;
using NavigationHandler = std::function<bool(ipc::Window& window, const std::string& url)>;
using Opener = std::function<void(const std::string& url)>;  // throws util::Error on failure

// The MIME type the scheme answers for a path, by extension.
std::string mime_type_for(const std::string& path);

class Shell final : public ipc::AppHandle, public util::Events {
 public:
  explicit Shell(ShellConfig config);
  ~Shell() override;

  void set_setup_hook(std::function<void()> hook);
  void set_window_event_hook(std::function<void(ipc::Window&, WindowEvent)> hook);
  void set_invoke_handler(InvokeHandler handler);
  void set_navigation_handler(NavigationHandler handler);
  void set_opener(Opener opener);  // replaces the desktop's default opener (tests)

  // Opens the display; throws util::Error when there is none.
  void init_display();
  // Runs the event loop: creates "main", calls the setup hook, dispatches until exit.
  // Answers the exit code.
  int run(std::function<void(RunEvent, std::optional<int>)> run_hook);

  // util::Events
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;

  // ipc::AppHandle
  util::Events& events() override { return *this; }
  std::uint64_t listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) override;
  void unlisten(std::uint64_t id) override;
  std::vector<std::string> window_labels() override;
  bool has_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void create_window(const ipc::WindowOptions& options) override;
  void destroy_window(std::string_view label) override;
  void request_exit(std::optional<int> code) override;
  void open_url(const std::string& url) override;
  void reveal_path(const std::filesystem::path& path) override;
  bool confirm(ipc::Window* parent, const std::string& title, const std::string& message,
               ipc::ConfirmKind kind) override;
  void clipboard_set_text(const std::string& text) override;
  void clipboard_clear() override;
  std::optional<std::string> clipboard_text() override;

  // Test builds: answers the newest open confirm dialog as if the user chose OK (true)
  // or dismissed it (false). False when none is open.
  bool answer_open_dialog(bool ok);
  // Test builds: the size of a window's content area (logical pixels), and its minimum.
  std::optional<std::array<int, 4>> window_geometry(std::string_view label);
  // Test builds: answers the open file chooser. With `paths` it selects them and accepts
  // once the chooser shows them selected (`answered` stays false until then); without, it
  // closes the chooser as the window's close button does; nothing happens before the
  // chooser is `ready` (shown, and in the folder it was asked to start in). Answers what the chooser shows ({ready,
  // answered, title, action, multiple, folder, name, filters: [{name, patterns}]}), or null
  // when none is open.
  nlohmann::ordered_json answer_file_dialog(const std::optional<std::vector<std::string>>& paths);
  // Test builds: prints from the open print dialog into a PDF file. False while no print
  // dialog is open or its file printer is not listed yet.
  bool answer_print_dialog(const std::filesystem::path& pdf);
  // Test builds: a primary-button click at (x, y) of a window's web view, as the X server
  // would deliver it, with the modifier keys named in `modifiers` ("ctrl", "shift", "alt",
  // "meta") held. False when the window does not exist.
  bool click_view(std::string_view label, int x, int y, const std::vector<std::string>& modifiers);
  // What became of each print request so far: "finished" or "failed: {text}".
  std::vector<std::string> print_outcomes();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
