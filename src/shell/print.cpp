// Printing through the print dialog, a window's page or a document on its own, and what
// became of each request.
#include "shell/shell_impl.h"

#include <memory>
#include <optional>

#include "applog/applog.h"
#include "shell/nav_guard.h"
#include "util/error.h"
#include "util/random.h"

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

// "finished" or "failed: {text}" in the shell's outcomes, once the operation ends. The
// command has answered already: a failure can only go to the log.
void record_outcome(WebKitPrintOperation* op, Shell::Impl* impl) {
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer p) {
                     std::string text = e && e->message ? e->message : "unknown error";
                     applog::log("print failed: " + text);
                     static_cast<Shell::Impl*>(p)->print_outcomes.push_back("failed: " + text);
                   }),
                   impl);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                     static_cast<Shell::Impl*>(p)->print_outcomes.push_back("finished");
                   }),
                   impl);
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
          record_outcome(op, w->impl_);
          // Runs the dialog in a nested loop; printing goes on after it closes.
          webkit_print_operation_run_dialog(op, GTK_WINDOW(w->window));
          g_object_unref(op);
          return G_SOURCE_REMOVE;
        },
        request);
  });
}

namespace {

// A document printed on its own: a view of its own, off screen, loads it from the own scheme
// (so the page's content policy applies to it as to the page) with no bridge and no script
// of the document running, and prints its page once its faces have loaded.
struct DocumentPrint {
  ShellWindow* window;
  std::string path;  // under the own scheme, served while the print lasts
  std::optional<ipc::PageSetup> page;
  GtkWidget* holder = nullptr;  // the off-screen window around the view
  WebKitWebView* view = nullptr;
  bool started = false;
};

void end_document_print(DocumentPrint* job) {
  // From the loop: the view may still be inside one of its own handlers.
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<DocumentPrint> job(static_cast<DocumentPrint*>(p));
        job->window->impl_->print_documents.erase(job->path);
        if (job->holder) gtk_widget_destroy(job->holder);
        return G_SOURCE_REMOVE;
      },
      job);
}

void run_document_print(DocumentPrint* job) {
  ShellWindow* w = job->window;
  if (!w->alive) return end_document_print(job);
  WebKitPrintOperation* op = webkit_print_operation_new(job->view);
  if (job->page) {
    GtkPageSetup* setup = page_setup_of(*job->page);
    webkit_print_operation_set_page_setup(op, setup);
    g_object_unref(setup);
  }
  record_outcome(op, w->impl_);
  // A failure is followed by "finished" too.
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                     end_document_print(static_cast<DocumentPrint*>(p));
                   }),
                   job);
  WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(op, GTK_WINDOW(w->window));
  g_object_unref(op);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) end_document_print(job);
}

}  // namespace

void ShellWindow::print_document(const std::string& html, const std::optional<ipc::PageSetup>& page) {
  if (!alive) throw util::Error("window closed");
  auto* job = new DocumentPrint{this, "print/" + util::random_hex_id() + ".html", page};
  on_main(impl_->main_id, [job, &html] {
    Shell::Impl* impl = job->window->impl_;
    impl->print_documents.emplace(job->path, html);
    // Its own content manager: no bridge, no page script. Markup scripts never run; the
    // shell's own call below still can.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    job->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(job->view);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // The document's own address only: no link, refresh or new window goes anywhere.
    g_signal_connect(job->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer p) -> gboolean {
                       auto* job = static_cast<DocumentPrint*>(p);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !job->started && uri &&
                           app_url(job->path) == uri)
                         return FALSE;
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     job);
    g_signal_connect(job->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
                       auto* job = static_cast<DocumentPrint*>(p);
                       if (event != WEBKIT_LOAD_FINISHED || job->started) return;
                       job->started = true;
                       // Printed once its faces are in; what doesn't load prints in the fallbacks.
                       webkit_web_view_call_async_javascript_function(
                           view, "await document.fonts.ready; return true;", -1, nullptr, nullptr, nullptr, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer p) {
                             JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                                 WEBKIT_WEB_VIEW(source), result, nullptr);
                             if (value) g_object_unref(value);
                             // The dialog's nested loop runs from the loop, not from this answer.
                             g_idle_add(
                                 [](gpointer p) -> gboolean {
                                   run_document_print(static_cast<DocumentPrint*>(p));
                                   return G_SOURCE_REMOVE;
                                 },
                                 p);
                           },
                           job);
                     }),
                     job);
    g_signal_connect(job->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer p) -> gboolean {
                       auto* job = static_cast<DocumentPrint*>(p);
                       if (job->started) return FALSE;
                       job->started = true;  // nothing to print
                       std::string text = e && e->message ? e->message : "unknown error";
                       applog::log("print failed: " + text);
                       job->window->impl_->print_outcomes.push_back("failed: " + text);
                       end_document_print(job);
                       return FALSE;
                     }),
                     job);
    job->holder = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(job->holder), 816, 1056);
    gtk_container_add(GTK_CONTAINER(job->holder), GTK_WIDGET(job->view));
    gtk_widget_show_all(job->holder);
    webkit_web_view_load_uri(job->view, app_url(job->path).c_str());
  });
}

std::vector<std::string> Shell::print_outcomes() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl] { return impl->print_outcomes; });
}

}  // namespace shell
