// The shell's life: construction, hooks, the display, the event loop, exit, and the desktop
// helpers (opener, reveal).
#include "shell/shell_impl.h"

#include "shell/reveal.h"
#include "util/error.h"

namespace shell {

// The first call wins: with 3 and then 0 requested, the exit code is 3. `exiting` is set before
// the hook runs, so a hook that asks for an exit again doesn't come back in here.
void Shell::Impl::do_exit(std::optional<int> code) {
  if (exiting) return;
  exiting = true;
  if (run_hook) run_hook(RunEvent::ExitRequested, code);
  exit_code = code.value_or(0);
  gtk_main_quit();
}

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and shell.h only
// declares it.
Shell::~Shell() = default;

void Shell::set_setup_hook(std::function<void()> hook) { impl_->setup_hook = std::move(hook); }

void Shell::set_window_event_hook(std::function<void(ipc::Window&, WindowEvent)> hook) {
  impl_->window_hook = std::move(hook);
}

void Shell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }

void Shell::set_navigation_handler(NavigationHandler handler) { impl_->navigate = std::move(handler); }

void Shell::set_opener(Opener opener) { impl_->opener = std::move(opener); }

void Shell::init_display() {
  impl_->main_id = std::this_thread::get_id();
  // Unlike gtk_init, the check returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) throw util::Error("cannot open display");
}

int Shell::run(std::function<void(RunEvent, std::optional<int>)> run_hook) {
  impl_->run_hook = std::move(run_hook);
  // Set again because the thread that runs the loop is the one `on_main` must compare with.
  impl_->main_id = std::this_thread::get_id();
  impl_->make_context();
  // Queued so that it runs inside gtk_main: do_exit(1) calls gtk_main_quit, which needs a running
  // loop to stop. The setup hook comes after the main window exists and is skipped when creating
  // it fails.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<Impl*>(p);
        try {
          if (!impl->find(impl->config.main_window.label)) impl->make_window(impl->config.main_window);
        } catch (const util::Error& e) {
          g_printerr("failed to create the main window: %s\n", e.chain().c_str());
          impl->do_exit(1);
          return G_SOURCE_REMOVE;
        }
        if (impl->setup_hook) impl->setup_hook();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  gtk_main();
  // The loop has ended by now, so work the hook posts to it isn't dispatched by this run.
  if (impl_->run_hook) impl_->run_hook(RunEvent::Exit, std::nullopt);
  return impl_->exit_code;
}

void Shell::request_exit(std::optional<int> code) {
  Impl* impl = impl_.get();
  // do_exit changes its state without a lock, so a call from another thread is handed to the main
  // thread, and the caller doesn't wait for it.
  post_main([impl, code] { impl->do_exit(code); });
}

void Shell::open_url(const std::string& url) {
  if (impl_->opener) return impl_->opener(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    // The first failure's text is kept, as it is what the caller gets if xdg-open can't be started
    // either. Once xdg-open has started, its own failure goes unreported.
    std::string text = err ? err->message : "no handler";
    if (err) g_error_free(err);
    // Fall back to the desktop's generic opener, started detached.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* err2 = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err2)) {
      if (err2) g_error_free(err2);
      throw util::Error(text);
    }
  }
}

void Shell::reveal_path(const std::filesystem::path& path) {
  // Going through open_url means an opener set with set_opener gets the folder too.
  reveal_in_file_manager(path, [this](const std::string& folder) { open_url(folder); });
}

}  // namespace shell
