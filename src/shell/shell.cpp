#include "shell/shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "applog/applog.h"
#include "ipc/message.h"
#include "shell/bridge.h"
#include "shell/file_dialog.h"
#include "shell/nav_guard.h"
#include "shell/reveal.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/strings.h"

namespace shell {

std::string mime_type_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html"},         {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},         {"xml", "application/xml"},
      {"pdf", "application/pdf"},    {"bcmap", "application/octet-stream"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  auto it = types.find(util::to_lower_ascii(path.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {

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
void post_main(std::function<void()> f) {
  auto fn = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// One window: a GtkWindow holding one web view with its own content manager.
class ShellWindow final : public ipc::Window {
 public:
  ShellWindow(Shell::Impl* impl, std::string label) : impl_(impl), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void print() override;

  Shell::Impl* impl_;
  std::string label_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool alive = true;
  int min_width = 0, min_height = 0;
};

struct Shell::Impl {
  Shell* self = nullptr;
  ShellConfig config;
  std::thread::id main_id = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  JSCContext* reply_context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;  // main thread only
  std::vector<std::unique_ptr<ShellWindow>> closed;  // kept so late answers find them
  std::function<void()> setup_hook;
  std::function<void(ipc::Window&, WindowEvent)> window_hook;
  std::function<void(RunEvent, std::optional<int>)> run_hook;
  InvokeHandler invoke;
  NavigationHandler navigate;
  Opener opener;
  std::mutex listen_mu;
  std::multimap<std::string, std::function<void(const nlohmann::json&)>> listeners;
  bool exiting = false;
  int exit_code = 0;
  std::vector<GtkWidget*> dialogs;  // open confirm dialogs, newest last
  std::vector<std::string> print_outcomes;  // "finished" or "failed: {text}", per request
  std::optional<std::string> chooser_folder;  // where the newest file chooser was asked to start

  ShellWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void make_context();
  ShellWindow& make_window(const ipc::WindowOptions& options);
  void on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(ShellWindow& w, const std::string& event, const nlohmann::json& payload);
  void page_emit(const std::optional<std::string>& target, const std::string& event, const nlohmann::json& payload);
  void serve(WebKitURISchemeRequest* request);
  void do_exit(std::optional<int> code);
  void show_message(ShellWindow* parent, const std::string& title, const std::string& message, ipc::ConfirmKind kind,
                    bool ok_cancel, std::function<void(bool)> done);
  void file_dialog(ShellWindow& w, bool save, const nlohmann::json& args, ipc::Reply respond);
  void plugin_call(ShellWindow& w, const std::string& cmd, const nlohmann::json& args, ipc::Reply respond);
};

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

void Shell::Impl::make_context() {
  std::string base = (config.data_dir / "webkit").string();
  std::string cache = (config.data_dir / "webkit-cache").string();
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Shell::Impl*>(p)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef QV_TEST_AUTOMATION
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                       auto* impl = static_cast<Shell::Impl*>(p);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, impl->config.product.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                          auto* impl = static_cast<Shell::Impl*>(p);
                                          // The driver can ask before the loop's first idle
                                          // made the main window: make it now.
                                          ShellWindow* w = impl->find(impl->config.main_window.label);
                                          if (!w) {
                                            try {
                                              w = &impl->make_window(impl->config.main_window);
                                            } catch (const util::Error&) {
                                              return nullptr;
                                            }
                                          }
                                          return w->view;
                                        }),
                                        impl);
                     }),
                     this);
  }
#endif
}

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto parts = parse_url_parts(uri ? uri : "");
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  auto fail = [&](int status, const char* text) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, status, text);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
  };
  if (!parts || parts->host != std::string(kAppHost)) return fail(404, "Not Found");
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (path.find("..") != std::string::npos) return fail(404, "Not Found");
  GBytes* bytes = nullptr;
  if (config.page_dir) {
    std::ifstream in(*config.page_dir / path, std::ios::binary);
    if (!in) return fail(404, "Not Found");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    bytes = g_bytes_new(data.data(), data.size());
  } else {
    std::string res = config.resource_prefix + "/" + path;
    bytes = g_resources_lookup_data(res.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return fail(404, "Not Found");
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string mime = mime_type_for(path);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!config.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", config.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", (std::string(kAppScheme) + "://" + std::string(kAppHost)).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

ShellWindow& Shell::Impl::make_window(const ipc::WindowOptions& options) {
  if (find(options.label)) throw util::Error("a window with label `" + options.label + "` already exists");
  auto owned = std::make_unique<ShellWindow>(this, options.label);
  ShellWindow* w = owned.get();
  w->min_width = options.min_width;
  w->min_height = options.min_height;
  w->ucm = webkit_user_content_manager_new();
  std::string page = page_script(options.label);
  std::string bridge = bridge_script();
  const char* allow[] = {"quorvelle://localhost/*", nullptr};
  WebKitUserScript* s1 = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* s2 =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, s2);
  webkit_user_content_manager_add_script(w->ucm, s1);
  webkit_user_script_unref(s1);
  webkit_user_script_unref(s2);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kBridgeHandler, kBridgeWorld);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(w->ucm, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     w->impl_->on_message(*w, value, reply);
                     return TRUE;
                   }),
                   w);

  gboolean automated = FALSE;
#ifdef QV_TEST_AUTOMATION
  // Test builds: every window can be driven by the WebDriver session.
  automated = config.automation;
#endif
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, config.dev_build);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     bool allow = w->impl_->navigate ? w->impl_->navigate(*w, uri ? uri : "")
                                                     : decide_navigation(uri ? uri : "", w->impl_->config.dev_build) ==
                                                           NavVerdict::Allow;
                     if (!allow) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), options.min_width, options.min_height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (w->impl_->window_hook) w->impl_->window_hook(*w, WindowEvent::CloseRequested);
                     return FALSE;  // the close is never prevented
                   }),
                   w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* w = static_cast<ShellWindow*>(p);
                     Shell::Impl* impl = w->impl_;
                     w->alive = false;
                     auto it = impl->windows.find(w->label_);
                     if (it == impl->windows.end()) return;
                     auto owned = std::move(it->second);
                     impl->windows.erase(it);
                     if (impl->window_hook) impl->window_hook(*owned, WindowEvent::Destroyed);
                     impl->closed.push_back(std::move(owned));
                     if (impl->windows.empty()) impl->do_exit(std::nullopt);
                   }),
                   w);
  windows.emplace(options.label, std::move(owned));
  gtk_widget_show_all(w->window);
  std::string url = app_url(options.path);
  webkit_web_view_load_uri(w->view, url.c_str());
  return *w;
}

void Shell::Impl::on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto answer_now = [&](const nlohmann::json& a) {
    std::string text = dump(a);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  // Only the app's own page may reach native code.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !is_app_origin(uri) || !jsc_value_is_string(value)) {
    answer_now({{"err", "IPC refused: not the app's own page"}});
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::optional<ipc::Message> msg = ipc::read_message(raw ? raw : "");
  g_free(raw);
  if (!msg) {
    answer_now({{"err", "malformed IPC message"}});
    return;
  }
  const std::string& cmd = msg->cmd;
  const std::shared_ptr<const nlohmann::json>& args = msg->args;
  webkit_script_message_reply_ref(reply);
  // Late answers are made in a context of our own: the message's context is gone by then.
  if (!reply_context) reply_context = jsc_context_new();
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(reply_context));
  std::thread::id main = main_id;
  auto respond = [reply, ctx, main](ipc::Answer a) {
    // A binary answer (raw bytes, not JSON) crosses as base64 under "bin"; the page's bridge
    // hands it on as a Uint8Array.
    nlohmann::json out;
    if (a.ok && a.value.is_binary()) {
      const auto& bytes = a.value.get_binary();
      out = {{"bin", util::b64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()))}};
    } else {
      out = a.ok ? nlohmann::json{{"ok", std::move(a.value)}} : nlohmann::json{{"err", std::move(a.value)}};
    }
    std::string text = dump(out);
    auto finish = [reply, ctx, text] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (std::this_thread::get_id() == main) finish();
    else post_main(finish);
  };
  if (cmd.rfind("plugin:", 0) == 0) {
    plugin_call(w, cmd, *args, respond);
    return;
  }
  bool handled = invoke && invoke(cmd, args, std::move(msg->repeats), &w, respond);
  if (!handled) respond(ipc::Answer::error("Command " + cmd + " not found"));
}

// The shell's own commands, "plugin:<plugin>|<command>".
void Shell::Impl::plugin_call(ShellWindow& w, const std::string& cmd, const nlohmann::json& args, ipc::Reply respond) {
  auto text = [&](const char* key) -> std::string {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
      throw util::Error(std::string("invalid args `") + key + "` for command `" + cmd.substr(7) + "`");
    return args[key].get<std::string>();
  };
  try {
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
      std::optional<std::string> target;
      if (cmd == "plugin:event|emit_to") target = text("target");
      nlohmann::json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
      page_emit(target, text("event"), payload);
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:opener|open_url") {
      std::string url = text("url");
      auto parts = parse_url_parts(url);
      if (!parts || !(parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "mailto" ||
                      parts->scheme == "tel"))
        throw util::Error("refusing to open " + url);
      self->open_url(url);
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:app|version") return respond(ipc::Answer::success(config.version));
    if (cmd == "plugin:app|name") return respond(ipc::Answer::success(config.product));
    if (cmd == "plugin:app|identifier") return respond(ipc::Answer::success(config.identifier));
    if (cmd == "plugin:app|shell_version") {
      return respond(ipc::Answer::success(std::to_string(webkit_get_major_version()) + "." +
                                          std::to_string(webkit_get_minor_version()) + "." +
                                          std::to_string(webkit_get_micro_version())));
    }
    if (cmd == "plugin:window|close") {
      // As the window manager's close button: the close-requested event runs.
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.window)));
      ev->any.send_event = TRUE;
      respond(ipc::Answer::success(nullptr));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      return;
    }
    if (cmd == "plugin:window|destroy") {
      respond(ipc::Answer::success(nullptr));
      gtk_widget_destroy(w.window);
      return;
    }
    if (cmd == "plugin:window|set_focus") {
      gtk_window_present(GTK_WINDOW(w.window));
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:window|is_focused")
      return respond(ipc::Answer::success(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window)))));
    if (cmd == "plugin:window|title") {
      const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
      return respond(ipc::Answer::success(std::string(t ? t : "")));
    }
    if (cmd == "plugin:window|is_fullscreen") {
      GdkWindow* gw = gtk_widget_get_window(w.window);
      bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      return respond(ipc::Answer::success(full));
    }
    if (cmd == "plugin:window|set_fullscreen") {
      bool on = args.is_object() && args.value("value", false);
      if (on) gtk_window_fullscreen(GTK_WINDOW(w.window));
      else gtk_window_unfullscreen(GTK_WINDOW(w.window));
      return respond(ipc::Answer::success(nullptr));
    }
    if (cmd == "plugin:dialog|message") {
      std::string message = text("message");
      std::string title = args.value("title", config.product);
      std::string kind = args.value("kind", "info");
      bool ok_cancel = args.value("buttons", "ok") == "ok_cancel";
      show_message(&w, title, message, kind == "warning" ? ipc::ConfirmKind::Warning
                                       : kind == "error" ? ipc::ConfirmKind::Error
                                                         : ipc::ConfirmKind::Info,
                   ok_cancel, [respond](bool ok) { respond(ipc::Answer::success(ok)); });
      return;
    }
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
      file_dialog(w, cmd == "plugin:dialog|save", args, respond);
      return;
    }
    respond(ipc::Answer::error("Command " + cmd + " not found"));
  } catch (const util::Error& e) {
    respond(ipc::Answer::error(e.outer()));
  } catch (const std::exception& e) {
    respond(ipc::Answer::error(e.what()));
  }
}

void Shell::Impl::deliver(ShellWindow& w, const std::string& event, const nlohmann::json& payload) {
  if (!w.alive) return;
  std::string js = "window.__quorvelleEvent&&window.__quorvelleEvent(" + dump(nlohmann::json(event)) + "," + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::Impl::page_emit(const std::optional<std::string>& target, const std::string& event,
                            const nlohmann::json& payload) {
  if (target) {
    if (ShellWindow* w = find(*target)) deliver(*w, event, payload);
  } else {
    for (auto& [_, w] : windows) deliver(*w, event, payload);
  }
  std::vector<std::function<void(const nlohmann::json&)>> hs;
  {
    std::lock_guard lk(listen_mu);
    auto [a, b] = listeners.equal_range(event);
    for (auto it = a; it != b; ++it) hs.push_back(it->second);
  }
  for (auto& h : hs) h(payload);
}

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
  if (!gtk_init_check(nullptr, nullptr)) throw util::Error("cannot open display");
}

int Shell::run(std::function<void(RunEvent, std::optional<int>)> run_hook) {
  impl_->run_hook = std::move(run_hook);
  impl_->main_id = std::this_thread::get_id();
  impl_->make_context();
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
  if (impl_->run_hook) impl_->run_hook(RunEvent::Exit, std::nullopt);
  return impl_->exit_code;
}

void Shell::emit_all(std::string_view event, const nlohmann::json& payload) {
  Impl* impl = impl_.get();
  post_main([impl, e = std::string(event), payload] {
    for (auto& [_, w] : impl->windows) impl->deliver(*w, e, payload);
  });
}

void Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label), e = std::string(event), payload] {
    if (ShellWindow* w = impl->find(l)) impl->deliver(*w, e, payload);
  });
}

void Shell::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lk(impl_->listen_mu);
  impl_->listeners.emplace(std::move(event), std::move(handler));
}

std::vector<std::string> Shell::window_labels() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl] {
    std::vector<std::string> out;
    for (auto& [l, _] : impl->windows) out.push_back(l);
    return out;
  });
}

bool Shell::has_window(std::string_view label) {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, l = std::string(label)] { return impl->find(l) != nullptr; });
}

void Shell::focus_window(std::string_view label) {
  Impl* impl = impl_.get();
  bool ok = on_main(impl->main_id, [impl, l = std::string(label)] {
    ShellWindow* w = impl->find(l);
    if (!w) return false;
    gtk_window_present(GTK_WINDOW(w->window));
    return true;
  });
  if (!ok) throw util::Error("window not found: " + std::string(label));
}

void Shell::create_window(const ipc::WindowOptions& options) {
  Impl* impl = impl_.get();
  std::string err = on_main(impl->main_id, [impl, options]() -> std::string {
    try {
      impl->make_window(options);
      return {};
    } catch (const util::Error& e) {
      return e.outer();
    }
  });
  if (!err.empty()) throw util::Error(err);
}

void Shell::destroy_window(std::string_view label) {
  Impl* impl = impl_.get();
  on_main(impl->main_id, [impl, l = std::string(label)] {
    if (ShellWindow* w = impl->find(l)) gtk_widget_destroy(w->window);
  });
}

void Shell::request_exit(std::optional<int> code) {
  Impl* impl = impl_.get();
  post_main([impl, code] { impl->do_exit(code); });
}

void Shell::open_url(const std::string& url) {
  if (impl_->opener) return impl_->opener(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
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
  reveal_in_file_manager(path, [this](const std::string& folder) { open_url(folder); });
}

void Shell::Impl::show_message(ShellWindow* parent, const std::string& title, const std::string& message,
                               ipc::ConfirmKind kind, bool ok_cancel, std::function<void(bool)> done) {
  GtkMessageType type = kind == ipc::ConfirmKind::Warning ? GTK_MESSAGE_WARNING
                        : kind == ipc::ConfirmKind::Error ? GTK_MESSAGE_ERROR
                                                          : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(parent && parent->alive ? GTK_WINDOW(parent->window) : nullptr,
                                        GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  struct Ctx {
    Impl* impl;
    std::function<void(bool)> done;
    bool answered = false;
  };
  auto* ctx = new Ctx{this, std::move(done)};
  dialogs.push_back(d);
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        if (!c->answered) {
          c->answered = true;
          c->done(response == GTK_RESPONSE_OK);
        }
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      ctx,
      [](gpointer p, GClosure*) {
        auto* c = static_cast<Ctx*>(p);
        if (!c->answered) c->done(false);  // destroyed without an answer
        delete c;
      },
      GConnectFlags(0));
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget* dw, gpointer p) {
                     auto& ds = static_cast<Impl*>(p)->dialogs;
                     ds.erase(std::remove(ds.begin(), ds.end(), dw), ds.end());
                   }),
                   this);
  gtk_widget_show_all(d);
}

void Shell::Impl::file_dialog(ShellWindow& w, bool save, const nlohmann::json& args, ipc::Reply respond) {
  FileDialogRequest req = file_dialog_request(save, args);
  chooser_folder = req.folder;
  GtkFileChooserAction action = req.action == FileDialogRequest::Action::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : req.action == FileDialogRequest::Action::OpenFolder
                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(req.title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, req.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (req.folder) gtk_file_chooser_set_current_folder(fc, req.folder->c_str());
  if (req.name) {
    if (save) {
      gtk_file_chooser_set_current_name(fc, req.name->c_str());
    } else if (req.folder) {
      std::string file = (std::filesystem::path(*req.folder) / *req.name).string();
      gtk_file_chooser_select_filename(fc, file.c_str());
    }
  }
  for (const FileFilter& filter_def : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_def.name.c_str());
    for (const std::string& pattern : filter_def.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  struct Ctx {
    ipc::Reply respond;
    FileDialogRequest request;
  };
  auto* ctx = new Ctx{std::move(respond), std::move(req)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* c = static_cast<Ctx*>(p);
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         chosen->push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     c->respond(ipc::Answer::success(file_dialog_answer(c->request, chosen)));
                     delete c;
                     g_object_unref(d);
                   }),
                   ctx);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool Shell::confirm(ipc::Window* parent, const std::string& title, const std::string& message,
                    ipc::ConfirmKind kind) {
  Impl* impl = impl_.get();
  auto answer = std::make_shared<std::promise<bool>>();
  auto fut = answer->get_future();
  std::string parent_label = parent ? parent->label() : "";
  post_main([impl, answer, parent_label, title, message, kind] {
    impl->show_message(impl->find(parent_label), title, message, kind, true,
                       [answer](bool ok) { answer->set_value(ok); });
  });
  return fut.get();
}

bool Shell::answer_open_dialog(bool ok) {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, ok] {
    if (impl->dialogs.empty()) return false;
    GtkWidget* d = impl->dialogs.back();
    if (ok) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    } else {
      // As the window manager's close button does.
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d)));
      ev->any.send_event = TRUE;
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    return true;
  });
}

std::optional<std::array<int, 4>> Shell::window_geometry(std::string_view label) {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, l = std::string(label)]() -> std::optional<std::array<int, 4>> {
    ShellWindow* w = impl->find(l);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return std::array<int, 4>{width, height, w->min_width, w->min_height};
  });
}

#ifdef QV_TEST_AUTOMATION
namespace {

// The visible toplevel of a type, the newest when there are several.
GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    auto* wdg = GTK_WIDGET(it->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(wdg, type) && gtk_widget_get_visible(wdg)) found = wdg;
  }
  g_list_free(all);
  return found;
}

// The first widget of a type inside `w`, depth first.
GtkWidget* find_descendant(GtkWidget* w, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_descendant(GTK_WIDGET(it->data), type);
  g_list_free(children);
  return found;
}

}  // namespace
#endif

nlohmann::json Shell::answer_file_dialog(const std::optional<std::vector<std::string>>& paths) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl, &paths]() -> nlohmann::json {
    GtkWidget* d = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (!d) return nullptr;
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    auto text = [](gchar* t) {
      std::string out = t ? t : "";
      g_free(t);
      return out;
    };
    GtkFileChooserAction action = gtk_file_chooser_get_action(fc);
    nlohmann::json state = {
        {"answered", false},
        {"title", std::string(gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "")},
        {"action", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                   : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                     : "open"},
        {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(fc))},
        {"folder", text(gtk_file_chooser_get_current_folder(fc))},
        {"name", action == GTK_FILE_CHOOSER_ACTION_SAVE ? text(gtk_file_chooser_get_current_name(fc)) : ""},
        {"filters", nlohmann::json::array()}};
    GSList* filters = gtk_file_chooser_list_filters(fc);
    for (GSList* it = filters; it; it = it->next) {
      GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(it->data));
      const gchar* name = nullptr;
      GVariantIter* rules = nullptr;
      g_variant_get(v, "(&sa(us))", &name, &rules);
      nlohmann::json patterns = nlohmann::json::array();
      guint32 kind = 0;
      const gchar* pattern = nullptr;
      while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern))
        if (kind == 0) patterns.push_back(pattern);
      g_variant_iter_free(rules);
      state["filters"].push_back({{"name", name ? name : ""}, {"patterns", patterns}});
      g_variant_unref(v);
    }
    g_slist_free(filters);
    // A chooser asked to start in a folder is ready once it shows that folder.
    std::string shown_folder = state["folder"];
    std::optional<std::string> asked = impl->chooser_folder;
    while (asked && asked->size() > 1 && asked->back() == '/') asked->pop_back();
    state["ready"] = gtk_widget_get_mapped(d) && (!asked || *asked == shown_folder);
    if (!state["ready"]) return state;

    if (!paths) {
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d)));
      ev->any.send_event = TRUE;
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      state["answered"] = true;
      return state;
    }
    std::vector<std::string> now;
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = files; it; it = it->next) {
      now.push_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    state["selected"] = now;
    std::vector<std::string> wanted = *paths;
    std::sort(now.begin(), now.end());
    std::sort(wanted.begin(), wanted.end());
    if (now == wanted) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      state["answered"] = true;
      return state;
    }
    // Select them; the chooser shows them once their folder has loaded.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !paths->empty()) {
      std::filesystem::path p = paths->front();
      gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      // As a user picking in the list: the chooser answers the list's selection while the
      // list has the focus (else the text of its location entry).
      // Selecting a file moves the list's cursor there, which drops the earlier selection;
      // the rows picked before are added back, as a Ctrl-click would keep them.
      GtkWidget* list = find_descendant(d, GTK_TYPE_TREE_VIEW);
      if (list) gtk_widget_grab_focus(list);
      gtk_file_chooser_unselect_all(fc);
      std::vector<GtkTreePath*> picked;
      for (const std::string& p : *paths) {
        gtk_file_chooser_select_filename(fc, p.c_str());
        if (!list) continue;
        GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
        for (GtkTreePath* earlier : picked) gtk_tree_selection_select_path(sel, earlier);
        GList* rows = gtk_tree_selection_get_selected_rows(sel, nullptr);
        for (GList* it = rows; it; it = it->next) picked.push_back(static_cast<GtkTreePath*>(it->data));
        g_list_free(rows);
      }
      for (GtkTreePath* path : picked) gtk_tree_path_free(path);
    }
    return state;
  });
#else
  return nullptr;
#endif
}

bool Shell::answer_print_dialog(const std::filesystem::path& pdf) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [&pdf] {
    GType type = g_type_from_name("GtkPrintUnixDialog");
    GtkWidget* d = type ? visible_toplevel(type) : nullptr;
    if (!d) return false;
    const char* file_printer = "Print to File";
    GObject* selected = nullptr;  // a GtkPrinter
    g_object_get(d, "selected-printer", &selected, nullptr);
    std::string name;
    if (selected) {
      gchar* n = nullptr;
      g_object_get(selected, "name", &n, nullptr);
      name = n ? n : "";
      g_free(n);
      g_object_unref(selected);
    }
    std::string uri = "file://" + pdf.string();
    if (name == file_printer) {
      GtkPrintSettings* current = nullptr;
      g_object_get(d, "print-settings", &current, nullptr);
      const char* out = current ? gtk_print_settings_get(current, GTK_PRINT_SETTINGS_OUTPUT_URI) : nullptr;
      bool ready = out && uri == out;
      if (current) g_object_unref(current);
      if (ready) {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        return true;
      }
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, file_printer);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri.c_str());
    g_object_set(d, "print-settings", settings, nullptr);
    g_object_unref(settings);
    return false;
  });
#else
  return false;
#endif
}

bool Shell::click_view(std::string_view label, int x, int y, const std::vector<std::string>& modifiers) {
#ifdef QV_TEST_AUTOMATION
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [&] {
    ShellWindow* w = impl->find(label);
    if (!w) return false;
    GtkWidget* view = GTK_WIDGET(w->view);
    GdkWindow* target = gtk_widget_get_window(view);
    if (!target) return false;
    guint state = 0;
    for (const std::string& m : modifiers) {
      if (m == "ctrl") state |= GDK_CONTROL_MASK;
      if (m == "shift") state |= GDK_SHIFT_MASK;
      if (m == "alt") state |= GDK_MOD1_MASK;
      if (m == "meta") state |= GDK_META_MASK | GDK_SUPER_MASK;
    }
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gtk_widget_grab_focus(view);
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      if (type == GDK_MOTION_NOTIFY) {
        ev->motion.window = GDK_WINDOW(g_object_ref(target));
        ev->motion.send_event = TRUE;
        ev->motion.time = GDK_CURRENT_TIME;
        ev->motion.x = x;
        ev->motion.y = y;
        ev->motion.state = state;
      } else {
        ev->button.window = GDK_WINDOW(g_object_ref(target));
        ev->button.send_event = TRUE;
        ev->button.time = GDK_CURRENT_TIME;
        ev->button.x = x;
        ev->button.y = y;
        ev->button.button = 1;
        ev->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
      }
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    return true;
  });
#else
  return false;
#endif
}

std::vector<std::string> Shell::print_outcomes() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, [impl] { return impl->print_outcomes; });
}

void Shell::clipboard_set_text(const std::string& text) {
  Impl* impl = impl_.get();
  on_main(impl->main_id, [&text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  });
}

void Shell::clipboard_clear() {
  Impl* impl = impl_.get();
  on_main(impl->main_id, [] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, "", 0);
    gtk_clipboard_clear(cb);
  });
}

std::optional<std::string> Shell::clipboard_text() {
  Impl* impl = impl_.get();
  return on_main(impl->main_id, []() -> std::optional<std::string> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* t = gtk_clipboard_wait_for_text(cb);
    if (!t) return std::nullopt;
    std::string out = t;
    g_free(t);
    return out;
  });
}

}  // namespace shell
