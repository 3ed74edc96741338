// Printing a window's page through the print dialog, and what became of each request.
#include "shell/shell_impl.h"

#include "applog/applog.h"
#include "util/error.h"

namespace shell {

void ShellWindow::print() {
  if (!alive) throw util::Error("window closed");
  auto* self = this;
  on_main(impl_->main_id, [self] {
    // Show the dialog from the loop so the command answers once the request is handed over.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* w = static_cast<ShellWindow*>(p);
          if (!w->alive) return G_SOURCE_REMOVE;
          WebKitPrintOperation* op = webkit_print_operation_new(w->view);
          // The command has answered already: a failure can only go to the log.
          g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer p) {
                             std::string text = e && e->message ? e->message : "unknown error";
                             applog::log("print failed: " + text);
                             static_cast<Shell::Impl*>(p)->print_outcomes.push_back("failed: " + text);
                           }),
                           w->impl_);
          g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                             static_cast<Shell::Impl*>(p)->print_outcomes.push_back("finished");
                           }),
                           w->impl_);
          // Runs the dialog in a nested loop; printing goes on after it closes.
          webkit_print_operation_run_dialog(op, GTK_WINDOW(w->window));
          g_object_unref(op);
          return G_SOURCE_REMOVE;
        },
        self);
  });
}

std::vector<std::string> Shell::print_outcomes() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl] { return impl->print_outcomes; });
}

}  // namespace shell
