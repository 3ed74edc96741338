/*
 * Finds a command's handler by name, runs it on the spot or as a task, and turns its result or its
 * throw into an Answer. A failure goes two ways: the log gets the detailed text, the page a
 * shorter one where the error has one. The finished Answer can then be wrapped as the JSON
 * envelope.
 */
#include "ipc/dispatcher.h"
#include "ipc/failure.h"

#include <string_view>

#include "applog/applog.h"

namespace ipc {
namespace {

// Where the root cause was raised, from the top of the source tree: "src/store/kv.cpp:42".
std::string origin(const util::Error& e) {
  std::string_view file = e.where().file_name();
  // Drops a relative build prefix: "../../src/store/kv.cpp" becomes "src/store/kv.cpp". An
  // absolute path is cut by the loop below instead.
  if (auto up = file.rfind("../"); up != std::string_view::npos) file.remove_prefix(up + 3);
  for (std::string_view top : {"/src/", "/tests/"}) {
    if (auto at = file.find(top); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
      break;
    }
  }
  return std::string(file) + ":" + std::to_string(e.where().line());
}

Answer failed(const std::string& name, const std::string& chain, const std::string& page_text) {
  applog::log("command " + name + " failed: " + chain);
  return Answer::error(page_text);
}

}  // namespace

Answer failure_answer(const std::string& name, const util::Error& e) {
  return failed(name, e.chain() + " (" + origin(e) + ")", e.outer());
}
Answer failure_answer(const std::string& name, const std::exception& e) { return failed(name, e.what(), e.what()); }
Answer failure_answer(const std::string& name) { return failed(name, "a throw that is no exception", "unknown failure"); }

Answer Dispatcher::run(const Registry::Entry& e, const std::string& name, const nlohmann::ordered_json* args,
                       const Repeats& repeats, AppHandle* app, Window* window) {
  try {
    Args a(name, args, &repeats);
    Call call{a, services_, app, window, blocking_};
    if (e.text_handler) return Answer::success_text(std::move(e.text_handler(call).text));
    return Answer::success(e.handler(call));
  } catch (const util::Error& err) {
    // util::Error has to be caught first, or its chain and origin would be lost to the general
    // handler.
    return failure_answer(name, err);
  } catch (const std::exception& err) {
    return failure_answer(name, err);
  } catch (...) {
    return failure_answer(name);
  }
}

bool Dispatcher::invoke(const std::string& name, std::shared_ptr<const nlohmann::ordered_json> args, AppHandle* app,
                        Window* window, Reply reply, Repeats repeats) {
  const Registry::Entry* e = registry_.find(name);
  // False means an unknown command, and reply is not called.
  if (!e) return false;
  if (e->mode == Mode::Sync) {
    reply(run(*e, name, args.get(), repeats, app, window));
    return true;
  }
  // The task shares ownership of the arguments but holds plain pointers to the dispatcher, entry,
  // app and window, which must outlive it.
  tasks_.spawn([this, e, name, args = std::move(args), repeats = std::move(repeats), app, window,
                reply = std::move(reply)] { reply(run(*e, name, args.get(), repeats, app, window)); });
  return true;
}

Answer Dispatcher::call(const std::string& name, const nlohmann::ordered_json& args, AppHandle* app, Window* window,
                        const Repeats& repeats) {
  const Registry::Entry* e = registry_.find(name);
  if (!e) return Answer::error("Command " + name + " not found");
  Answer a = run(*e, name, &args, repeats, app, window);
  // Text handlers leave value unset, so it is parsed here for callers that read value.
  if (a.text) a.value = nlohmann::ordered_json::parse(*a.text);
  return a;
}

std::string envelope_text(Answer a) {
  if (a.ok && a.text) {
    std::string& text = *a.text;
    // The text goes in unescaped and must already be one complete JSON value: 5 becomes {"ok":5},
    // seven bytes longer.
    if (text.capacity() - text.size() >= kEnvelopeRoom) {
      // Moved up in its own buffer: a large answer is not held twice.
      text.insert(0, "{\"ok\":");
      text.push_back('}');
      return std::move(text);
    }
    std::string out;
    out.reserve(text.size() + kEnvelopeRoom);
    out.append("{\"ok\":").append(text).push_back('}');
    return out;
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line[a.ok ? "ok" : "err"] = std::move(a.value);
  // Invalid UTF-8 is replaced; the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ipc
