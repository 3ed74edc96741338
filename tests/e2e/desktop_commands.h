// Test-only commands of the end-to-end app for the desktop helpers: the opener seam
// records instead of starting the desktop's handler, and the file chooser and the print
// dialog are answered as a user would.
#pragma once

#include "ipc/dispatcher.h"

namespace shell { class Shell; }

namespace e2e {

// test_opened, test_click {label, x, y, modifiers}, test_answer_file_dialog {paths: [..] or
// null}, test_answer_print_dialog {path}, test_print_outcomes, test_home. Replaces the
// shell's opener.
void add_desktop_test_commands(ipc::Registry& r, shell::Shell& sh);

}  // namespace e2e
