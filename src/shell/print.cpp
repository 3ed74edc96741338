// Printing a window's page through the print dialog, and what became of each request.
#include "shell/shell_impl.h"

#include <memory>
#include <optional>

#include "applog/applog.h"
#include "util/error.h"

namespace shell {

namespace {

struct PrintRequest {
  ShellWindow* window;
  std::optional<ipc::PageSetup> page;
};

// The engine ignores a page's own @page size and margins; a page set-up on the operation
// is what reaches the paper.
GtkPageSetup* page_setup_of(const ipc::PageSetup& page) {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* paper = gtk_paper_size_new(page.size == "letter" ? GTK_PAPER_NAME_LETTER : GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_paper_size_free(paper);
  const double mm = page.margin_mm;
  gtk_page_setup_set_top_margin(setup, mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, mm, GTK_UNIT_MM);
  return setup;
}

}  // namespace

void ShellWindow::print(const std::optional<ipc::PageSetup>& page) {
  if (!alive) throw util::Error("window closed");
  auto* request = new PrintRequest{this, page};
  on_main(impl_->main_id, [request] {
    // Show the dialog from the loop so the command answers once the request is handed over.
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<PrintRequest> request(static_cast<PrintRequest*>(p));
          auto* w = request->window;
          if (!w->alive) return G_SOURCE_REMOVE;
          WebKitPrintOperation* op = webkit_print_operation_new(w->view);
          if (request->page) {
            GtkPageSetup* setup = page_setup_of(*request->page);
            webkit_print_operation_set_page_setup(op, setup);
            g_object_unref(setup);
          }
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
        request);
  });
}

std::vector<std::string> Shell::print_outcomes() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl] { return impl->print_outcomes; });
}

}  // namespace shell
