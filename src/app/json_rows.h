// Rows of a module as a JSON array: each row through the `to_json` of its own namespace.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace app {

template <typename T>
nlohmann::ordered_json json_list(const std::vector<T>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace app
