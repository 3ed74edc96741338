// The app's module in WebKit's web process: it runs the script engine's full collection when
// the shell asks for it (web_process.h) and the page has gone quiet.
//
// A long answer (a folder of 10,000 messages is some 4 MB of text) leaves the page with its
// text and the rows parsed from it as garbage, and usually the list it replaced too. The
// engine collects young objects often but starts a full collection only when the old
// generation has grown well past what lived after the last one, and not while the page idles:
// after a few long folders shown, 35-45 MiB of the web process is such garbage for a minute
// or more. A page can't ask for a collection, and the shell's side of WebKit has no call for
// it; code in this process can.
//
// The collection is synchronous and takes the page's thread for some 20-50 ms, so it waits
// until the page has seen no scroll, click, key, pointer or touch for a second (noted by listeners
// in a script world of this module's own, which the page can't see). Loaded by WebKit, this
// module links only WebKit's libraries, none of the app's.
#include <dlfcn.h>

#include <webkit2/webkit-web-extension.h>

#include <algorithm>

#include "shell/web_process.h"

namespace {

// The page must have been quiet this long, and a request this old, before the collection.
constexpr gint64 kQuietUs = 1000 * 1000;

gint64 last_activity = 0;  // monotonic µs of the last scroll or input in any frame
gint64 last_request = 0;   // of the last request
guint timer = 0;
WebKitScriptWorld* watch_world = nullptr;  // the activity listeners' own world
WebKitWebPage* requesting_page = nullptr;  // the page whose request is pending (weak)

// The engine's synchronous full collection (sweep included) is exported for debugging
// only; the public call merely hints that objects were dropped, which starts no collection
// here. Looked up, so that an engine without it still loads this module and falls back.
using CollectFn = void (*)(JSContextRef);
CollectFn full_collection() {
  static CollectFn fn = [] {
    auto f = reinterpret_cast<CollectFn>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return f ? f : static_cast<CollectFn>(&JSGarbageCollect);
  }();
  return fn;
}

void clear_page(gpointer, GObject* gone) {
  if (reinterpret_cast<GObject*>(requesting_page) == gone) requesting_page = nullptr;
}

void collect() {
  if (!requesting_page) return;
  // Every page of this process shares the one engine: any frame's context reaches its heap.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(requesting_page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return;
  // The engine's allocator hands the pages freed back within a second or two by itself
  // (asking it, or the C library, to do so at once freed nothing more and cost as much
  // again).
  full_collection()(context);
}

gboolean on_timer(gpointer) {
  gint64 now = g_get_monotonic_time();
  gint64 quiet_since = std::max(last_activity, last_request);
  if (now - quiet_since < kQuietUs) {
    timer = g_timeout_add(static_cast<guint>((kQuietUs - (now - quiet_since)) / 1000) + 1, on_timer, nullptr);
    return G_SOURCE_REMOVE;
  }
  timer = 0;
  collect();
  return G_SOURCE_REMOVE;
}

void request(WebKitWebPage* page) {
  last_request = g_get_monotonic_time();
  if (requesting_page != page) {
    if (requesting_page) g_object_weak_unref(G_OBJECT(requesting_page), clear_page, nullptr);
    requesting_page = page;
    g_object_weak_ref(G_OBJECT(page), clear_page, nullptr);
  }
  if (!timer) timer = g_timeout_add(static_cast<guint>(kQuietUs / 1000), on_timer, nullptr);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), shell::web_process::kCollectGarbage) != 0) return FALSE;
  request(page);
  return TRUE;
}

void note_activity(gpointer) { last_activity = g_get_monotonic_time(); }

// A window, in the module's world: the page's scrolling (a list scrolled by script too),
// clicks and the user's input. Capturing listeners see scrolls of any element.
constexpr const char* kWatchScript = R"JS((() => {
  const note = __quorvelleActivity;
  for (const type of ['scroll', 'wheel', 'keydown', 'input', 'click', 'pointerdown', 'pointermove', 'touchstart'])
    window.addEventListener(type, () => note(), { capture: true, passive: true });
})();)JS";

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  // The app's own windows; frames inside them (a message's preview) are the page's to guard.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* note = jsc_value_new_function(context, "__quorvelleActivity", G_CALLBACK(note_activity), nullptr, nullptr,
                                          G_TYPE_NONE, 0);
  jsc_context_set_value(context, "__quorvelleActivity", note);
  g_object_unref(note);
  JSCValue* done = jsc_context_evaluate(context, kWatchScript, -1);
  if (done) g_object_unref(done);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  watch_world = webkit_script_world_new();
  g_signal_connect(watch_world, "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
