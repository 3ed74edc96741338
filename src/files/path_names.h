// The last name of a path as given (trailing "/" and "/." ignored), and the folder part
// before it. No name for "", "/", "." or a path ending in "..".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace files::detail {

struct SplitPath {
  std::string dir;                  // everything before the last component ("" for none)
  std::optional<std::string> name;  // the last component when it is a name
};

inline SplitPath split_path(std::string_view p) {
  std::string s(p);
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 1);
      continue;
    }
    break;
  }
  SplitPath out;
  auto slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (slash == std::string::npos) {
    out.dir = "";
  } else {
    out.dir = s.substr(0, slash);
    if (out.dir.empty()) out.dir = "/";
  }
  if (last.empty() || last == "." || last == "..") {
    if (s == "/") out.dir = "/";
    return out;
  }
  out.name = last;
  return out;
}

}  // namespace files::detail
