/*
 * Looks up one argument and words the refusal, checking for a byte payload first, then a missing
 * key, then a repeated one.
 */
#include "ipc/args.h"

namespace ipc {

const nlohmann::ordered_json* Args::member(const char* key, bool required) const {
  if (!args_) fail(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  const nlohmann::ordered_json* found = nullptr;
  // JSON other than an object has no members, so required keys are reported missing and optional
  // ones count as absent.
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

}  // namespace ipc
