// Commands of the window shell and the desktop helpers.
#include <algorithm>
#include <filesystem>

#include "app/commands.h"
#include "app/desktop_info.h"
#include "app/secret_clipboard.h"
#include "applog/applog.h"
#include "ipc/app_handle.h"
#include "ipc/handoff.h"
#include "ipc/task_pool.h"
#include "util/base64.h"

namespace util::json {
// "info", "warning" or "error"; also a single-member object named so.
template <>
struct Reader<ipc::ConfirmKind> {
  static ipc::ConfirmKind read(const Json& v) {
    std::string name;
    if (v.is_string()) {
      name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1) {
      name = v.begin().key();
    } else {
      type_error(v, "enum ConfirmKind");
    }
    // The comparison is exact, so "Info" is refused with the list of accepted names.
    if (name == "info") return ipc::ConfirmKind::Info;
    if (name == "warning") return ipc::ConfirmKind::Warning;
    if (name == "error") return ipc::ConfirmKind::Error;
    throw Error("unknown variant `" + name + "`, expected one of `info`, `warning`, `error`");
  }
};
}  // namespace util::json

namespace app {
namespace {

using ipc::AppHandle;
using ipc::ConfirmKind;
using ipc::Window;
using ipc::WindowOptions;

// Turns an optional pointer into a reference or an error that names the command, such as
// "app_log_reveal needs a window". A missing application and a missing window give the same text.
AppHandle& need_app(Call& c) {
  if (!c.app) throw util::Error(c.args.command() + " needs a window");
  return *c.app;
}
Window& need_window(Call& c) {
  if (!c.window) throw util::Error(c.args.command() + " needs a window");
  return *c.window;
}

void open_window(Call& c, const WindowOptions& options) {
  AppHandle& app = need_app(c);
  // The label is a window's identity: asking again brings the existing window forward and ignores
  // the other options. Two option sets sharing a label would therefore open only one window.
  if (app.has_window(options.label)) {
    app.focus_window(options.label);
  } else {
    app.create_window(options);
  }
}

const WindowOptions& docs_window_options() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this initialisation thread-safe, which matters because the opening commands
  // are registered as asynchronous.
  static const WindowOptions s{"docs", "index.html#docwindow", "Quorvelle Documents", 1150, 800, 720, 480};
  return s;
}
const WindowOptions& files_window_options() {
  static const WindowOptions s{"files", "index.html#fileswindow", "Quorvelle Files", 1150, 800, 720, 480};
  return s;
}
const WindowOptions& chat_window_options() {
  static const WindowOptions s{"chat", "index.html#chatwindow", "Quorvelle Chat", 1000, 720, 640, 480};
  return s;
}

}  // namespace

void register_shell_commands(Registry& r) {
  r.add("device_name", Mode::Sync, [](Call&) -> nlohmann::ordered_json { return app::device_name(); });
  r.add("package_format", Mode::Sync, [](Call&) -> nlohmann::ordered_json {
    auto f = app::package_format();
    return f ? nlohmann::ordered_json(*f) : nlohmann::ordered_json(nullptr);
  });
  r.add("read_text_file", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto path = c.args.get<std::string>("path");
    // The page may ask for a tighter bound than the native one (a document import), never a wider one.
    auto max = c.args.opt<std::uint64_t>("maxBytes").value_or(app::kReadTextFileMax);
    // The minimum is taken in 64 bits before the cast. Where size_t has 32 bits, casting first
    // would turn 4294967301 into 5; this way the value is already within the native bound.
    return app::read_text_file(path, static_cast<std::size_t>(std::min<std::uint64_t>(max, app::kReadTextFileMax)));
  });
  r.add("write_file", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto path = c.args.get<std::string>("path");
    auto b64 = c.args.get<std::string>("contentsB64");
    // Decoded in full before write_file is called, so content that fails to decode never reaches
    // the file.
    auto bytes = util::b64_decode(b64);
    app::write_file(path, bytes.data(), bytes.size());
    return nullptr;
  });
  r.add("write_text_file", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto path = c.args.get<std::string>("path");
    auto text = c.args.get<std::string>("contents");
    // The size counts bytes, not characters: "é" in UTF-8 is written as 2 bytes. No line endings
    // or encodings are converted here.
    app::write_file(path, text.data(), text.size());
    return nullptr;
  });
  r.add("handoff_set", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    ipc::HandoffState& h = c.handoff();
    auto key = c.args.get<std::string>("key");
    auto json = c.args.get<std::string>("json");
    h.set(std::move(key), std::move(json));
    return nullptr;
  });
  r.add("handoff_take", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    ipc::HandoffState& h = c.handoff();
    auto v = h.take(c.args.get<std::string>("key"));
    // A key with nothing to hand over answers null and is not an error.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  });
  r.add("app_log_reveal", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto p = applog::path();
    if (!p) throw util::Error("no log file yet");
    std::error_code ec;
    // Resolving the path requires the file to exist. The error_code form reports a failure without
    // throwing filesystem_error, so it can be worded here, for example "No such file or directory
    // (os error 2)".
    auto canonical = std::filesystem::canonical(*p, ec);
    if (ec) throw util::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    need_app(c).reveal_path(canonical);
    return nullptr;
  });
  r.add("webview_print", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // Optional paper and margins; either one alone takes the default for the other. With
    // `html`, that document is printed on its own instead of the window's page.
    auto size = c.args.opt<std::string>("size");
    auto html = c.args.opt<std::string>("html");
    auto margin = c.args.opt<std::int64_t>("marginMm");
    std::optional<ipc::PageSetup> page;
    // With neither argument given, page stays empty and the print call receives no setup at all. A
    // size of "letter" alone gives letter with 20 mm, a margin of 10 alone gives a4 with 10 mm.
    if (size || margin) {
      if (size && *size != "a4" && *size != "letter") throw util::Error("unknown page size \"" + *size + "\"");
      // Both ends are allowed. The check comes before the narrowing to int below, which could
      // otherwise turn 4294967306 into a plausible 10.
      if (margin && (*margin < 0 || *margin > 100)) throw util::Error("page margin must be 0 to 100 mm");
      page = ipc::PageSetup{size.value_or("a4"), static_cast<int>(margin.value_or(20))};
    }
    // The window is looked up only now, so bad arguments are reported ahead of a missing window.
    if (html)
      need_window(c).print_document(*html, page);
    else
      need_window(c).print(page);
    return nullptr;
  });
  r.add("open_docs_window", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    open_window(c, docs_window_options());
    return nullptr;
  });
  r.add("open_files_window", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    open_window(c, files_window_options());
    return nullptr;
  });
  r.add("open_chat_window", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    open_window(c, chat_window_options());
    return nullptr;
  });
  r.add("native_confirm", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    Window& window = need_window(c);
    auto title = c.args.get<std::string>("title");
    auto message = c.args.get<std::string>("message");
    auto kind = c.args.opt<ConfirmKind>("kind").value_or(ConfirmKind::Info);
    AppHandle& app = need_app(c);
    // The answer is awaited on the blocking runner so the command workers stay free.
    auto answer = ipc::submit(c.blocking_runner(), [&] { return app.confirm(&window, title, message, kind); });
    // The task holds references to this handler's local variables, so the handler has to wait for
    // it here before returning. Errors of the program's own type keep their message; other
    // standard exceptions are wrapped, so the page sees "task failed: " and the cause.
    try {
      return answer.get();
    } catch (const util::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw util::Error(std::string("task failed: ") + e.what());
    }
  });
  r.add("secret_clipboard_copy", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    AppHandle& app = need_app(c);
    auto text = c.args.get<std::string>("text");
    auto seconds = c.args.get<std::uint64_t>("seconds");
    // The local variable app does not hide the namespace here, because a name before :: is looked
    // up only among namespaces and types. The number of seconds is passed on without a bound.
    app::secret_clipboard_copy(app, std::move(text), seconds);
    return nullptr;
  });
}

}  // namespace app
