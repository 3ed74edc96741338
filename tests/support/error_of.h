// The page's text of a failure: runs `fn` and answers the outermost message of the
// util::Error it throws, or "" when it returns (so a table can hold "" for success).
#pragma once

#include <string>

#include "util/error.h"

template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const util::Error& e) {
    return e.outer();
  }
  return "";
}
