// The command dispatcher: the single entry point for the page's named commands.
//
// A call names a command and carries one JSON object of camelCase arguments. The
// dispatcher looks the name up, decodes the parameters through `Args`, hands the command
// its call context (the shared state objects, the calling window, the blocking runner),
// runs it and answers exactly once: a JSON value, or an error text (a JSON string).
//
// Synchronous commands run on the calling (main) thread; asynchronous ones run on the
// command runner and answer from there (the shell posts the answer back to its main
// thread). Whatever a command throws becomes an error answer carrying the outermost
// message only; the whole chain goes to the application log.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ipc/args.h"
#include "ipc/registry.h"
#include "ipc/task_pool.h"

namespace ipc {

// The answer of one call: exactly one of a value or an error text.
struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;  // the result when ok, else the error text as a JSON string
  // A result the command wrote as JSON text (`Registry::add_text`); `value` is then null,
  // except from `Dispatcher::call`, which also reads the text into `value`.
  std::optional<std::string> text;
  static Answer success(nlohmann::ordered_json v) { return {true, std::move(v), std::nullopt}; }
  static Answer success_text(std::string json_text) { return {true, nullptr, std::move(json_text)}; }
  static Answer error(std::string text) { return {false, nlohmann::ordered_json(std::move(text)), std::nullopt}; }
};
using Reply = std::function<void(Answer)>;

// The answer as the one compact line the page reads: {"ok":<result>} or {"err":"<text>"},
// invalid UTF-8 in a value replaced by U+FFFD; a result written as text goes in unchanged,
// and where it lies when it has `kEnvelopeRoom` bytes of capacity to spare (else it is
// copied). (A binary result is the caller's to encode first.)
std::string envelope_text(Answer a);
// The bytes `envelope_text` puts around a result written as text.
inline constexpr std::size_t kEnvelopeRoom = 7;

class Dispatcher {
 public:
  // `tasks` runs the asynchronous commands; `blocking` runs the work commands wait on
  // (Call::blocking_runner), and commands that need it fail without one.
  Dispatcher(const Registry& registry, Services& services, TaskRunner& tasks, TaskRunner* blocking = nullptr)
      : registry_(registry), services_(services), tasks_(tasks), blocking_(blocking) {}

  // False when `name` is no command (the shell then answers "Command {name} not found").
  // Otherwise `reply` is called exactly once, now (sync) or later from a task (async).
  bool invoke(const std::string& name, std::shared_ptr<const nlohmann::ordered_json> args, AppHandle* app, Window* window,
              Reply reply, Repeats repeats = {});

  // Runs one call to its end on the calling thread, whatever its mode (tests, the runner).
  Answer call(const std::string& name, const nlohmann::ordered_json& args, AppHandle* app = nullptr,
              Window* window = nullptr, const Repeats& repeats = {});

 private:
  Answer run(const Registry::Entry& e, const std::string& name, const nlohmann::ordered_json* args, const Repeats& repeats,
             AppHandle* app, Window* window);
  const Registry& registry_;
  Services& services_;
  TaskRunner& tasks_;
  TaskRunner* blocking_;
};

}  // namespace ipc
