// The command dispatcher: the single entry point for the page's named commands.
//
// A call names a command and carries one JSON object of camelCase arguments. The
// dispatcher looks the name up (exact bytes), decodes the parameters in the command's
// declared order through `Args`, injects the shared state objects (`Services`), runs the
// command and answers exactly once: a JSON value, or an error text (a JSON string).
//
// Synchronous commands run on the calling (main) thread; asynchronous ones run on the task
// pool and answer from there (the shell posts the answer back to its main thread).
// Every module registers its commands in src/app/commands_<area>.cpp through
// `Registry::add`; handlers are callable without any display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/events.h"
#include "util/json.h"

namespace crypto { class CryptoState; }
namespace store { class StoreState; }
namespace spool { class SpoolState; }
namespace net { class HttpClient; }
namespace drive { class DriveState; }

namespace app {

class HandoffState;
class AppHandle;  // the running application: windows, paths, opener (shell/app_handle.h)
class Window;     // the calling window

// The six shared state objects, owned by the shell (or the headless runner) for the life
// of the process, plus the events sink. A null member was never registered.
struct Services {
  drive::DriveState* drive = nullptr;
  crypto::CryptoState* crypto = nullptr;
  store::StoreState* store = nullptr;
  spool::SpoolState* spool = nullptr;
  HandoffState* handoff = nullptr;
  net::HttpClient* http = nullptr;
  util::Events* events = nullptr;
};

// The keys a call's text gave twice, by top-level argument key: the first key repeated
// inside that argument's value, or the argument key itself when the call gave it twice.
// The text parser keeps one value per key; `Args` refuses an argument with a repeat when
// the command reads it ("duplicate field `k`"), so a repeat in an argument the command
// never reads goes unnoticed.
using Repeats = std::map<std::string, std::string, std::less<>>;

// Decodes page arguments of one call. Each accessor throws util::Error with the page's
// text "invalid args `{key}` for command `{command}`: {reason}".
class Args {
 public:
  // `args` null means the call carried a raw byte payload instead of an object.
  Args(std::string command, const nlohmann::json* args, const Repeats* repeats = nullptr)
      : command_(std::move(command)), args_(args), repeats_(repeats) {}

  // A required argument of type T (see util::json::read for the supported types).
  template <typename T>
  T get(const char* key) const {
    const nlohmann::json* v = member(key, /*required=*/true);
    return read<T>(key, *v);
  }
  // An optional argument: absent or null gives no value.
  template <typename T>
  std::optional<T> opt(const char* key) const {
    const nlohmann::json* v = member(key, /*required=*/false);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  const std::string& command() const { return command_; }
  const nlohmann::json* raw() const { return args_; }

 private:
  const nlohmann::json* member(const char* key, bool required) const;
  template <typename T>
  T read(const char* key, const nlohmann::json& v) const {
    try {
      return util::json::read<T>(v);
    } catch (const util::Error& e) {
      fail(key, e.outer());
    }
  }
  [[noreturn]] void fail(const char* key, const std::string& reason) const;

  std::string command_;
  const nlohmann::json* args_;
  const Repeats* repeats_;
};

class TaskRunner;

// What a handler sees of its call. The accessors answer a state object that the command
// cannot do without, and throw "{what} not registered for command `{name}`" when the
// process was built without it; commands that merely skip an absent object read
// `services` directly.
struct Call {
  const Args& args;
  Services& services;
  AppHandle* app = nullptr;    // null in headless runs without a shell
  Window* window = nullptr;    // the calling window, null when headless
  // Runs work that waits (a dialog's answer, key generation) without holding a command
  // worker; null when the dispatcher was given none.
  TaskRunner* blocking = nullptr;

  drive::DriveState& drive() const;
  crypto::CryptoState& crypto() const;
  store::StoreState& store() const;
  spool::SpoolState& spool() const;
  HandoffState& handoff() const;
  net::HttpClient& http() const;
  util::Events& events() const;
  TaskRunner& blocking_runner() const;
};

enum class Mode { Sync, Async };

// A handler returns the JSON result (nullptr for "no result") or throws util::Error,
// whose outermost message becomes the page's error text.
using Handler = std::function<nlohmann::json(Call&)>;

class Registry {
 public:
  // Registering a name twice is a programming error (throws), except over a stub.
  void add(std::string name, Mode mode, Handler handler);
  // A placeholder that a later `add` of the same name replaces.
  void add_stub(std::string name, Mode mode, Handler handler);
  struct Entry {
    Mode mode;
    Handler handler;
    bool stub = false;
  };
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The answer of one call: exactly one of a value or an error text.
struct Answer {
  bool ok = true;
  nlohmann::json value;  // the result when ok, else the error text as a JSON string
  static Answer success(nlohmann::json v) { return {true, std::move(v)}; }
  static Answer error(std::string text) { return {false, nlohmann::json(std::move(text))}; }
};
using Reply = std::function<void(Answer)>;

// Runs asynchronous commands; the default runs them on a fixed pool of worker threads.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

class Dispatcher {
 public:
  // `blocking` runs the work that commands wait on (Call::blocking_runner); commands that
  // need it fail without one.
  Dispatcher(const Registry& registry, Services& services, TaskRunner& tasks, TaskRunner* blocking = nullptr)
      : registry_(registry), services_(services), tasks_(tasks), blocking_(blocking) {}

  // False when `name` is no command (the shell then answers "Command {name} not found").
  // Otherwise `reply` is called exactly once, now (sync) or later from a task (async).
  bool invoke(const std::string& name, std::shared_ptr<const nlohmann::json> args, AppHandle* app, Window* window,
              Reply reply, Repeats repeats = {});

  // Runs one call to its end on the calling thread, whatever its mode (tests, the runner).
  Answer call(const std::string& name, const nlohmann::json& args, AppHandle* app = nullptr,
              Window* window = nullptr, const Repeats& repeats = {});

 private:
  Answer run(const Registry::Entry& e, const std::string& name, const nlohmann::json* args, const Repeats& repeats,
             AppHandle* app, Window* window);
  const Registry& registry_;
  Services& services_;
  TaskRunner& tasks_;
  TaskRunner* blocking_;
};

// The registry with every command of the system (src/app/commands.cpp).
Registry build_registry();

}  // namespace app
