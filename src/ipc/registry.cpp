/*
 * Keeps the command table as an ordered map from name to entry, and turns an absent state object
 * into an error that names the command. Registration fills the map, `find` hands out pointers into
 * it, and the accessors of `Call` share one null check. No lock guards the map, so registration
 * must end before other threads look names up.
 */
#include "ipc/registry.h"

namespace ipc {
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

void Registry::add(std::string name, Mode mode, Handler handler) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    // Only a stub may be overwritten. The new entry has `stub` false, so a further registration of
    // the same name throws.
    if (!it->second.stub) throw util::Error("command registered twice: " + it->first);
    it->second = Entry{mode, std::move(handler), false};
    return;
  }
  entries_.emplace(std::move(name), Entry{mode, std::move(handler), false});
}

void Registry::add_text(std::string name, Mode mode, TextHandler handler) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (!it->second.stub) throw util::Error("command registered twice: " + it->first);
    // The empty `handler` is what tells a text command from one that answers a value.
    it->second = Entry{mode, nullptr, false, std::move(handler)};
    return;
  }
  entries_.emplace(std::move(name), Entry{mode, nullptr, false, std::move(handler)});
}

void Registry::add_stub(std::string name, Mode mode, Handler handler) {
  // A stub never displaces an existing entry, so it may be registered before or after the real
  // command.
  if (entries_.count(name)) return;
  entries_.emplace(std::move(name), Entry{mode, std::move(handler), true});
}

const Registry::Entry* Registry::find(std::string_view name) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

}  // namespace ipc
