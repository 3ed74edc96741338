#include "app/dispatcher.h"

#include "applog/applog.h"

namespace app {

const nlohmann::json* Args::member(const char* key, bool required) const {
  if (!args_) fail(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  const nlohmann::json* found = nullptr;
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) found = &*it;
  }
  if (!found && required) fail(key, "command " + command_ + " missing required key " + key);
  if (found && repeats_) {
    auto it = repeats_->find(key);
    if (it != repeats_->end()) fail(key, "duplicate field `" + it->second + "`");
  }
  return found;
}

void Args::fail(const char* key, const std::string& reason) const {
  throw util::Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

void Registry::add(std::string name, Mode mode, Handler handler) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (!it->second.stub) throw util::Error("command registered twice: " + it->first);
    it->second = Entry{mode, std::move(handler), false};
    return;
  }
  entries_.emplace(std::move(name), Entry{mode, std::move(handler), false});
}

void Registry::add_stub(std::string name, Mode mode, Handler handler) {
  if (entries_.count(name)) return;
  entries_.emplace(std::move(name), Entry{mode, std::move(handler), true});
}

const Registry::Entry* Registry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

namespace {

template <typename T>
T& registered(T* state, const char* what, const Args& args) {
  if (!state) throw util::Error(std::string(what) + " not registered for command `" + args.command() + "`");
  return *state;
}

}  // namespace

drive::DriveState& Call::drive() const { return registered(services.drive, "drive state", args); }
crypto::CryptoState& Call::crypto() const { return registered(services.crypto, "crypto state", args); }
store::StoreState& Call::store() const { return registered(services.store, "store state", args); }
spool::SpoolState& Call::spool() const { return registered(services.spool, "spool state", args); }
HandoffState& Call::handoff() const { return registered(services.handoff, "handoff state", args); }
net::HttpClient& Call::http() const { return registered(services.http, "http client", args); }
util::Events& Call::events() const { return registered(services.events, "events sink", args); }
TaskRunner& Call::blocking_runner() const { return registered(blocking, "blocking runner", args); }

Answer Dispatcher::run(const Registry::Entry& e, const std::string& name, const nlohmann::json* args,
                       const Repeats& repeats, AppHandle* app, Window* window) {
  try {
    Args a(name, args, &repeats);
    Call call{a, services_, app, window, blocking_};
    return Answer::success(e.handler(call));
  } catch (const util::Error& err) {
    return Answer::error(err.outer());
  } catch (const std::exception& err) {
    return Answer::error(err.what());
  }
}

bool Dispatcher::invoke(const std::string& name, std::shared_ptr<const nlohmann::json> args, AppHandle* app,
                        Window* window, Reply reply, Repeats repeats) {
  const Registry::Entry* e = registry_.find(name);
  if (!e) return false;
  if (e->mode == Mode::Sync) {
    reply(run(*e, name, args.get(), repeats, app, window));
    return true;
  }
  tasks_.spawn([this, e, name, args = std::move(args), repeats = std::move(repeats), app, window,
                reply = std::move(reply)] { reply(run(*e, name, args.get(), repeats, app, window)); });
  return true;
}

Answer Dispatcher::call(const std::string& name, const nlohmann::json& args, AppHandle* app, Window* window,
                        const Repeats& repeats) {
  const Registry::Entry* e = registry_.find(name);
  if (!e) return Answer::error("Command " + name + " not found");
  return run(*e, name, &args, repeats, app, window);
}

}  // namespace app
