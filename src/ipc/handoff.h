// The window hand-off: one window stores a JSON text under an agreed key, another takes it
// once. Values are the page's texts, stored and returned unchanged.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ipc {

class HandoffState {
 public:
  // Stores `json` under `key`, replacing any earlier value.
  void set(std::string key, std::string json);
  // Removes the key's value and answers it; none when nothing is stored.
  std::optional<std::string> take(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace ipc
