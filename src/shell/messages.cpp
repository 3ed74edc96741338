// The page's IPC (a message in, exactly one answer out) and the events to the pages.
#include "shell/shell_impl.h"

#include "util/base64.h"
#include "ipc/dispatcher.h"
#include "ipc/message.h"
#include "shell/nav_guard.h"
#include "shell/web_process.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace shell {
namespace {

// An answer's text as a string of the page's script. Written in ASCII only (non-ASCII
// characters as JSON escapes), the text is made into the script's string without the
// conversion to two-byte characters, and stays a one-byte string on its way to the page:
// half the bytes to copy, hand over and parse.
JSCValue* one_byte_string(JSCContext* context, std::string_view ascii) {
  GBytes* bytes = g_bytes_new_static(ascii.data(), ascii.size());
  JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return v;
}

// ASCII without a NUL: text WebKit takes as a C string and keeps as a one-byte string.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

// Sends an answer's text. It goes as the reply's error message: WebKit carries that text to
// the page's world as it is, where a reply's value is first made into a string of the
// shell's script context, then serialized, and built again in the page's world (a 4 MB
// folder list took this thread two to three times as long). The bridge's script tells an
// answer, always a JSON envelope, from a failure of WebKit's own. Text with a NUL, or not
// valid UTF-8, goes as the reply's value.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  if (plain_ascii(text)) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  std::optional<std::string> ascii = ipc::ascii_json(text);
  if (ascii && plain_ascii(*ascii)) {
    webkit_script_message_reply_return_error_message(reply, ascii->c_str());
    return;
  }
  JSCValue* v = ascii ? one_byte_string(context, *ascii) : jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// An answer this long (a long folder's list) leaves its text, the rows it was made from and
// the store's reads freed in the allocator's arenas of the worker threads, which keep such
// memory for the next use: several MB per answer that stay in the process.
constexpr std::size_t kTrimAfterAnswer = 1 << 20;

// Hands the free memory of every arena back to the system, once, a little after the last
// long answer (a burst of them is trimmed once).
void trim_after_long_answer() {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_timeout_add(
      250,
      [](gpointer) -> gboolean {
        pending = false;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

void Shell::Impl::on_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto answer_now = [&](const nlohmann::ordered_json& a) {
    send_answer(reply, jsc_value_get_context(value), dump(a));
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
  const std::shared_ptr<const nlohmann::ordered_json>& args = msg->args;
  webkit_script_message_reply_ref(reply);
  // Every answer is made in the message's own context, held until the answer is sent. (A
  // context of our own is a second JavaScript VM on this thread; WebKit's allocator aborts
  // when large answers made in it are freed, as with several large answers at once.)
  JSCContext* own = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::thread::id main = main_id;
  auto respond = [this, label = w.label(), reply, own, main, tag = std::move(msg->tag)](ipc::Answer a) {
    // A binary answer (raw bytes, not JSON) crosses as base64 under "bin"; the page's bridge
    // hands it on as a Uint8Array.
    std::string text;
    if (a.ok && !a.text && a.value.is_binary()) {
      const auto& bytes = a.value.get_binary();
      text = dump({{"bin", util::b64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()))}});
    } else {
      text = ipc::envelope_text(std::move(a));
      if (tag) text = ipc::tag_answer(std::move(text), *tag);
    }
    auto finish = [this, label, reply, own, text = std::move(text)]() mutable {
      send_answer(reply, own, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(own);
      if (text.size() >= kTrimAfterAnswer) {
        std::string().swap(text);
        trim_after_long_answer();
        collect_page_garbage(label);
      }
    };
    if (std::this_thread::get_id() == main) finish();
    else post_main(std::move(finish));
  };
  if (cmd.rfind("plugin:", 0) == 0) {
    plugin_call(w, cmd, *args, respond);
  } else {
    bool handled = invoke && invoke(cmd, args, std::move(msg->repeats), &w, respond);
    if (!handled) respond(ipc::Answer::error("Command " + cmd + " not found"));
  }
}

void Shell::Impl::collect_page_garbage(const std::string& label) {
  ShellWindow* w = find(label);
  if (!w || !w->alive || !w->view) return;
  // Floating: the call takes it. No reply is asked for; a web process without the module
  // drops it.
  webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(web_process::kCollectGarbage, nullptr), nullptr,
                                       nullptr, nullptr);
}

void Shell::Impl::deliver(ShellWindow& w, const std::string& event, const nlohmann::ordered_json& payload) {
  if (!w.alive) return;
  std::string js = "window.__quorvelleEvent&&window.__quorvelleEvent(" + dump(nlohmann::ordered_json(event)) + "," + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::Impl::page_emit(const std::optional<std::string>& target, const std::string& event,
                            const nlohmann::ordered_json& payload) {
  if (target) {
    if (ShellWindow* w = find(*target)) deliver(*w, event, payload);
  } else {
    for (auto& [_, w] : windows) deliver(*w, event, payload);
  }
  std::vector<std::function<void(const nlohmann::ordered_json&)>> hs;
  {
    std::lock_guard lk(listen_mu);
    for (auto& [_, l] : listeners)
      if (l.first == event) hs.push_back(l.second);
  }
  for (auto& h : hs) h(payload);
}

void Shell::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  Impl* impl = impl_.get();
  post_main([impl, e = std::string(event), payload] {
    for (auto& [_, w] : impl->windows) impl->deliver(*w, e, payload);
  });
}

void Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label), e = std::string(event), payload] {
    if (ShellWindow* w = impl->find(l)) impl->deliver(*w, e, payload);
  });
}

std::uint64_t Shell::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) {
  std::lock_guard lk(impl_->listen_mu);
  std::uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void Shell::unlisten(std::uint64_t id) {
  std::lock_guard lk(impl_->listen_mu);
  impl_->listeners.erase(id);
}

}  // namespace shell
