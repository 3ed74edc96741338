/*
 * Keeps the texts in a mutex-guarded map, where a take extracts the whole node, so racing takers
 * never share one value.
 */
#include "ipc/handoff.h"

namespace ipc {

void HandoffState::set(std::string key, std::string json) {
  std::lock_guard lk(mu_);
  values_.insert_or_assign(std::move(key), std::move(json));
}

std::optional<std::string> HandoffState::take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto node = values_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace ipc
