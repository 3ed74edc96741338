// The named commands of the page and what a command sees of its call.
//
// Every module registers its commands (src/app/commands_<area>.cpp) through
// `Registry::add`; the dispatcher looks a name up by its exact bytes. Handlers are
// callable without any display. The registry is filled before the first call and only
// read afterwards, from any thread.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/args.h"
#include "util/events.h"

namespace crypto { class CryptoState; }
namespace store { class StoreState; }
namespace spool { class SpoolState; }
namespace net { class HttpClient; }
namespace drive { class DriveState; }

namespace ipc {

class AppHandle;  // the running application: windows, desktop helpers (ipc/app_handle.h)
class Window;     // the calling window
class HandoffState;
class TaskRunner;

// The six shared state objects, owned by the composition root for the life of the
// process, plus the events sink. A null member was never registered.
struct Services {
  drive::DriveState* drive = nullptr;
  crypto::CryptoState* crypto = nullptr;
  store::StoreState* store = nullptr;
  spool::SpoolState* spool = nullptr;
  HandoffState* handoff = nullptr;
  net::HttpClient* http = nullptr;
  util::Events* events = nullptr;
};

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
using Handler = std::function<nlohmann::ordered_json(Call&)>;

// A result the command wrote as JSON text itself (large lists, where building a JSON tree
// first would cost more than the query): compact, exactly the bytes the tree's compact
// dump with invalid UTF-8 replaced would give, so the page can't tell the two apart.
struct JsonText {
  std::string text;
};
using TextHandler = std::function<JsonText(Call&)>;

class Registry {
 public:
  // Registering a name twice is a programming error (throws), except over a stub.
  void add(std::string name, Mode mode, Handler handler);
  // The same for a command that answers JSON text (`JsonText`).
  void add_text(std::string name, Mode mode, TextHandler handler);
  // A placeholder that a later `add` of the same name replaces.
  void add_stub(std::string name, Mode mode, Handler handler);
  struct Entry {
    Mode mode;
    Handler handler;  // empty when the command answers text
    bool stub = false;
    TextHandler text_handler;  // set instead of `handler` by `add_text`
  };
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ipc
