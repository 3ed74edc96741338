// The events interface: how modules that know no window tell the page something.
// The shell implements it over its windows; tests and the headless runner record.
// Event names carry the "quorvelle://" prefix. Sending never fails for the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {

class Events {
 public:
  virtual ~Events() = default;
  // To every open window.
  virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // To the window with this label only, if it exists.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event (for code paths and tests that don't care).
class NullEvents final : public Events {
 public:
  void emit_all(std::string_view, const nlohmann::ordered_json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace util
