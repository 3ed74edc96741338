/*
 * Joins the context messages into one line by walking them backwards, outermost first.
 */
#include "util/error.h"

namespace util {

std::string Error::chain() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace util
