#include "shell/lifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "app/commands.h"
#include "app/secret_clipboard.h"
#include "app/services_root.h"
#include "applog/applog.h"
#include "ipc/task_pool.h"
#include "shell/content_policy.h"
#include "shell/nav_guard.h"
#include "shell/page_assets.h"
#include "shell/rendering.h"
#include "shell/shell.h"
#include "shell/ui_fonts.h"
#include "util/error.h"
#include "util/panic.h"
#include "util/paths.h"

namespace shell {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::_Exit(101);
}

// What the window shell is built from: names, the main window and where the page lies.
struct Context {
  ShellConfig config;
};

Context build_context(const RunOptions& options) {
  if (options.fail_context) throw util::Error("context creation failed on request");
  Context c;
  const util::AppInfo& info = util::app_info();
  c.config.product = info.product;
  c.config.version = info.version;
  c.config.identifier = info.identifier;
  // 800 by 600 is the smallest the main window's layout holds: below 1080 logical pixels the
  // page puts the reader under the list instead of beside it.
  c.config.main_window = ipc::WindowOptions{"main", "index.html", info.product, 1100, 720, 800, 600};
  c.config.content_security_policy = options.content_security_policy.value_or(kContentSecurityPolicy);
  c.config.page_dir = options.page_dir;
  c.config.automation = options.automation;
  if (options.main_close_grace_ms) c.config.main_close_grace_ms = *options.main_close_grace_ms;
#ifdef QV_DEV_BUILD
  c.config.dev_build = true;
#endif
  c.config.data_dir = util::app_data_dir();
  if (!options.page_dir) register_page_assets();
  return c;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
Context build_context_on_thread(const RunOptions& options) {
  struct Job {
    const RunOptions* options;
    std::optional<Context> result;
    std::string error;
  } job{&options, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        util::set_thread_name("qv-context");
        try {
          j->result = build_context(*j->options);
        } catch (const util::Error& e) {
          j->error = e.chain();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::cerr << "thread 'qv-context' failed: " << job.error << "\n";
    fatal("the generated application context failed during creation");
  }
  return std::move(*job.result);
}

}  // namespace

std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

void run(const RunOptions& options) {
  // Before any thread starts and before WebKit is first touched.
  choose_rendering();
  util::install_panic_handlers();
  // The page's font stacks against the machine's families, while the rest starts.
  std::shared_future<std::string> page_style = std::async(std::launch::async, [] {
                                                 util::set_thread_name("qv-fonts");
                                                 try {
                                                   return narrowed_page_font_style();
                                                 } catch (...) {
                                                   return std::string();  // the stacks as the page has them
                                                 }
                                               }).share();
  // 1-4. The builder and its plugins: the opener's link handling lives in the page script
  // the shell injects; the navigation guard is installed below; dialogs and clipboard are
  // part of the shell.
  Context context = build_context_on_thread(options);
  context.config.page_style = page_style;
  Shell shell(std::move(context.config));

  // 5. The shared state objects, in their fixed order.
  std::unique_ptr<app::ServicesRoot> root;
  try {
    root = std::make_unique<app::ServicesRoot>(shell, options.root);
  } catch (const util::Error& e) {
    fatal(e.chain());
  }

  // The navigation guard "quorvelle-external-links".
  bool dev_build = false;
#ifdef QV_DEV_BUILD
  dev_build = true;
#endif
  shell.set_navigation_handler([&shell, dev_build](ipc::Window&, const std::string& url) {
    return guard_navigation(url, dev_build, [&shell](const std::string& u) { shell.open_url(u); });
  });

  // 6. The hooks and the dispatcher.
  shell.set_setup_hook([] { applog::init(); });
  app::ServicesRoot* state = root.get();
  Shell* sh = &shell;
  shell.set_window_event_hook([state, sh](ipc::Window& w, WindowEvent ev) {
    std::string label = w.label();
    if (ev == WindowEvent::CloseRequested) {
      applog::log("window close requested: " + label);
      if (label == "main") {
        applog::log("quit: detaching the drive, wiping the key");
        state->quit_steps();
        // A copied secret not cleared yet would go to the clipboard manager as the app exits.
        app::secret_clipboard_forget(*sh);
        for (const char* other : {"docs", "files", "chat"}) sh->destroy_window(other);
      }
    } else if (ev == WindowEvent::Destroyed) {
      applog::log("window destroyed: " + label);
    }
  });

  static ipc::Registry registry = app::build_registry();
  if (options.extra_commands) options.extra_commands(registry, shell);
  static ipc::TaskPool tasks("qv-async");
  static ipc::TaskPool blocking("qv-blocking", 4);
  static ipc::Dispatcher dispatcher(registry, root->services(), tasks, &blocking);
  shell.set_invoke_handler([sh](const std::string& name, std::shared_ptr<const nlohmann::ordered_json> args,
                                ipc::Repeats repeats, ipc::Window* window, ipc::Reply reply) {
    return dispatcher.invoke(name, std::move(args), sh, window, std::move(reply), std::move(repeats));
  });

  // 8. The application: the display.
  try {
    shell.init_display();
  } catch (const util::Error& e) {
    fatal("error while building the application: " + e.chain());
  }

  // 9. The event loop, until the process ends.
  int code = shell.run([state, sh](RunEvent ev, std::optional<int> code) {
    if (ev == RunEvent::ExitRequested) {
      applog::log("exit requested code=" + exit_code_text(code));
      if (!code) {
        applog::log("quit: detaching the drive, wiping the key");
        state->quit_steps();
        app::secret_clipboard_forget(*sh);
      }
    } else {
      applog::log("exit");
    }
  });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace shell
