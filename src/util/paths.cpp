/*
 * Works out the application's directories from the environment on each call and creates private
 * ones on request. Each path builds on the one before: data home, then identifier, then logs.
 */
#include "util/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace util {

const AppInfo& app_info() {
  static const AppInfo info{QV_PRODUCT_NAME, QV_VERSION, QV_APP_IDENTIFIER};
  return info;
}

std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value counts as unset, and HOME decides instead.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("could not resolve the data directory");
  return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path app_data_dir() { return data_home() / app_info().identifier; }
std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Parents get the ordinary mode; if making them fails, mkdir is skipped.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // mkdir's mode is narrowed by the umask, never widened: 0700 stays 0700 or less.
  if (!ec) (void)::mkdir(dir.c_str(), 0700);
}

}  // namespace util
