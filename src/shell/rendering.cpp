/*
 * Looks for a render node and, when there is none and the user has set none of the watched
 * variables, puts the CPU painting settings into the process's environment.
 */
#include "shell/rendering.h"

#include <cstdlib>
#include <system_error>

namespace shell {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A missing or unreadable directory sets `ec` instead of throwing, and counts as having no
  // render node.
  std::filesystem::directory_iterator it(dri_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool prefer_cpu_rendering(bool render_node, const std::function<const char*(const char*)>& getenv) {
  if (render_node) return false;
  for (const char* name : kRenderingVariables) {
    // A variable set to an empty value still counts as set.
    if (getenv(name) != nullptr) return false;
  }
  return true;
}

void choose_rendering() {
  if (!prefer_cpu_rendering(has_render_node(), [](const char* name) { return std::getenv(name); })) return;
  for (const auto& [name, value] : kCpuRendering) ::setenv(name, value, /*overwrite=*/0);
}

}  // namespace shell
