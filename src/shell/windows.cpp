// Windows by label sharing one web context, and the page served under the own scheme.
#include "shell/shell_impl.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "applog/applog.h"
#include "shell/bridge.h"
#include "shell/nav_guard.h"
#include "shell/web_process.h"
#include "util/error.h"
#include "util/paths.h"
#include "util/strings.h"

namespace shell {
namespace {
// How often the web process measures its memory (see make_context).
constexpr double kMemoryPollSeconds = 300.0;

// The directory of the app's module in the web process, beside the program. None: the
// pages run without it (their script garbage is only collected later).
std::optional<std::filesystem::path> web_process_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::filesystem::path dir = exe.parent_path() / web_process::kDirName;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}
}  // namespace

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

void Shell::Impl::make_context() {
  // The web engine writes its storage below the data directory before anything else does
  // on a fresh install; made by the engine, the directory would be open to every user.
  util::make_private_dir(config.data_dir);
  std::string base = (config.data_dir / "webkit").string();
  std::string cache = (config.data_dir / "webkit-cache").string();
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The engine's web process measures its own memory on a timer, reading its whole mapping
  // table on the page's thread: with a long folder's list in memory that read holds one
  // frame up for 40-70 ms. At the engine's 30 s it fell into every long scroll; at this
  // interval it comes seldom. Its memory release and limits are as the engine sets them.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The app's module in the web process (web_process.h), where it is found.
  if (auto dir = web_process_dir()) webkit_web_context_set_web_extensions_directory(context, dir->c_str());
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Shell::Impl*>(p)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (config.automation) allow_automation();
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
  if (auto printing = print_documents.find(path); printing != print_documents.end()) {
    bytes = g_bytes_new(printing->second.data(), printing->second.size());
  } else if (config.page_dir) {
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
  // The page's font stacks narrowed to this machine's families (ui_fonts.h). The first
  // window may wait a little for them; one made without them looks the same, only its
  // first style takes longer.
  if (config.page_style.valid() &&
      config.page_style.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready &&
      !config.page_style.get().empty()) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(config.page_style.get().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_AUTHOR, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(w->ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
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
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     if (ev == WEBKIT_LOAD_STARTED) static_cast<ShellWindow*>(p)->hold_close = false;
                   }),
                   w);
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

  watch_drops(*w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), options.min_width, options.min_height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     // The main window's close quits and takes the other windows with it: one
                     // that holds its close (unsaved work) is asked first, and the quit waits
                     // until it lets go.
                     if (w->label_ == "main") {
                       for (auto& [label, other] : w->impl_->windows) {
                         if (other.get() == w || !other->alive || !other->hold_close) continue;
                         gtk_window_present(GTK_WINDOW(other->window));
                         w->impl_->deliver(*other, "shell://close-requested", nullptr);
                         return TRUE;
                       }
                       // The quit wipes the key: the main window's page saves what is being
                       // written first, then lets go and closes again. A page that doesn't
                       // answer in time doesn't keep the app from quitting.
                       if (w->hold_close) {
                         if (!w->main_close_asked) {
                           w->main_close_asked = true;
                           w->impl_->deliver(*w, "shell://close-requested", nullptr);
                           g_timeout_add(w->impl_->config.main_close_grace_ms, +[](gpointer p) -> gboolean {
                             auto* w = static_cast<ShellWindow*>(p);
                             if (w->alive && w->main_close_asked) {
                               applog::log("window close: the main window's page did not let go in time");
                               w->hold_close = false;
                               gtk_window_close(GTK_WINDOW(w->window));
                             }
                             return G_SOURCE_REMOVE;
                           }, w);
                         }
                         return TRUE;
                       }
                       w->main_close_asked = false;
                     }
                     if (w->impl_->window_hook) w->impl_->window_hook(*w, WindowEvent::CloseRequested);
                     if (!w->hold_close) return FALSE;
                     // The page holds the close: it asks the user and destroys the window.
                     w->impl_->deliver(*w, "shell://close-requested", nullptr);
                     return TRUE;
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

namespace {

// Only drags from other programs that carry a list of URIs are files for the page; the
// page's own drags (text, elements) are WebKit's alone.
bool outside_uri_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
  return false;
}

// Holds the drag's context while it is the window's current one, so that its address
// can't be taken by a later drag and mistaken for it.
GdkDragContext* hold(ShellWindow* w, GdkDragContext* ctx) {
  if (w->drag_context != ctx) {
    if (w->drag_context) g_object_unref(w->drag_context);
    w->drag_context = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  }
  return ctx;
}

void send_drag(ShellWindow* w, const std::vector<nlohmann::ordered_json>& events) {
  for (const auto& e : events) w->impl_->deliver(*w, kDragDropEvent, e);
}

}  // namespace

// The handlers run before WebKit's own and never stop it: the page's DOM still sees the
// drag, and WebKit finishes the drop. WebKit asks for the dropped data itself; its arrival
// is read here too.
void Shell::Impl::watch_drops(ShellWindow& w) {
  g_signal_connect(w.view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint, gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (outside_uri_drag(ctx)) send_drag(w, w->drag.motion(hold(w, ctx), DragPosition{x, y}));
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, guint, gpointer p) {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (outside_uri_drag(ctx)) send_drag(w, w->drag.leave(hold(w, ctx)));
                   }),
                   &w);
  g_signal_connect(w.view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer p) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (outside_uri_drag(ctx)) send_drag(w, w->drag.drop(hold(w, ctx)));
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer p) {
                     auto* w = static_cast<ShellWindow*>(p);
                     if (!outside_uri_drag(ctx) || !data) return;
                     if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
                     gint length = gtk_selection_data_get_length(data);
                     const guchar* bytes = gtk_selection_data_get_data(data);
                     std::string list = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
                     send_drag(w, w->drag.data(hold(w, ctx), list));
                   }),
                   &w);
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

}  // namespace shell
