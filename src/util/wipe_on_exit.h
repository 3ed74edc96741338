// A guard that wipes secrets held in ordinary objects when its scope ends, however it ends:
// a string is overwritten, an optional only when it holds a value, any other record by its
// own `wipe_secrets()` (an account's passwords, a key's passphrase and private key). The
// objects must outlive the guard.
//
//   auto account = read_account(...);
//   util::WipeOnExit wipe{account};               // both passwords, on return or throw
//   util::WipeOnExit wipe_both{old_pass, new_pass};
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "util/secret_buffer.h"

namespace util {

template <typename... T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T&... secrets) : secrets_(secrets...) {}
  ~WipeOnExit() {
    std::apply([](auto&... s) { (wipe_one(s), ...); }, secrets_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  template <typename U>
  static void wipe_one(U& s) {
    if constexpr (std::is_same_v<U, std::string>) {
      wipe_string(s);
    } else if constexpr (requires { s.has_value(); *s; }) {
      if (s.has_value()) wipe_one(*s);
    } else {
      s.wipe_secrets();
    }
  }
  std::tuple<T&...> secrets_;
};

}  // namespace util
