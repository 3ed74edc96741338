// The arguments of one page call: a JSON object of camelCase keys, decoded by the command
// in its declared order.
//
// Each accessor throws util::Error with the page's text
// "invalid args `{key}` for command `{command}`: {reason}". Immutable once made; used on
// the thread that runs the call.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace ipc {

// The keys a call's text gave twice, by top-level argument key: the first key repeated
// inside that argument's value, or the argument key itself when the call gave it twice.
// The text parser keeps one value per key; `Args` refuses an argument with a repeat when
// the command reads it ("duplicate field `k`"), so a repeat in an argument the command
// never reads goes unnoticed.
using Repeats = std::map<std::string, std::string, std::less<>>;

class Args {
 public:
  // `args` null means the call carried a raw byte payload instead of an object.
  Args(std::string command, const nlohmann::ordered_json* args, const Repeats* repeats = nullptr)
      : command_(std::move(command)), args_(args), repeats_(repeats) {}

  // A required argument of type T (see util::json::read for the supported types).
  template <typename T>
  T get(const char* key) const {
    const nlohmann::ordered_json* v = member(key, /*required=*/true);
    return read<T>(key, *v);
  }
  // An optional argument: absent or null gives no value.
  template <typename T>
  std::optional<T> opt(const char* key) const {
    const nlohmann::ordered_json* v = member(key, /*required=*/false);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  const std::string& command() const { return command_; }
  const nlohmann::ordered_json* raw() const { return args_; }

 private:
  const nlohmann::ordered_json* member(const char* key, bool required) const;
  template <typename T>
  T read(const char* key, const nlohmann::ordered_json& v) const {
    try {
      return util::json::read<T>(v);
    } catch (const util::Error& e) {
      fail(key, e.outer());
    }
  }
  [[noreturn]] void fail(const char* key, const std::string& reason) const;

  std::string command_;
  const nlohmann::ordered_json* args_;
  const Repeats* repeats_;
};

}  // namespace ipc
