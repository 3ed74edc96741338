// Start-up and the application's life: `run` assembles the shell (plugins, the six shared
// state objects, the hooks and the dispatcher), has the application context built on a
// thread of its own, and hands control to the event loop. The hooks log the window and
// run events and carry out the quit path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/services_root.h"
#include "ipc/dispatcher.h"

namespace shell {

class Shell;

// Settings of test builds; the shipped program runs with the defaults.
struct RunOptions {
  std::optional<std::filesystem::path> page_dir;  // serve the page from a directory
  bool automation = false;
  std::optional<std::string> content_security_policy;  // replaces the app's policy
  bool fail_context = false;  // make the context thread fail (tests of the exit status)
  std::optional<unsigned> main_close_grace_ms;  // the shell's own wait for a held main close
  app::RootOptions root;  // the HTTP client's test trust anchor and host mappings
  std::function<void(ipc::Registry&, Shell&)> extra_commands;
};

// Test builds only: a server certificate (PEM) that the web views accept for 127.0.0.1,
// so that images a test server sends load in the page as a remote server's would. Set
// before `run`; the shipped program never sets it.
void set_web_test_certificate(std::string pem);

// Never returns: the process ends with the event loop's exit code, or 101 when start-up
// fails.
[[noreturn]] void run(const RunOptions& options = {});

// The text the log writes for an exit request: "None" or "Some(0)".
std::string exit_code_text(std::optional<int> code);

}  // namespace shell
