// Where the application keeps its files, and what it calls itself.
//
// The data directory is the user's data home ($XDG_DATA_HOME, else ~/.local/share) joined
// with the application identifier; the log directory is "logs" inside it.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace util {

struct AppInfo {
  std::string product;     // "Quorvelle"
  std::string version;     // dotted, e.g. 2026.1110.13
  std::string identifier;  // reverse-domain name
};
const AppInfo& app_info();

// Throws util::Error when neither XDG_DATA_HOME nor HOME is usable.
std::filesystem::path data_home();
std::filesystem::path app_data_dir();
std::filesystem::path app_log_dir();

// Makes `dir` (and any missing parents) when it is missing, `dir` itself readable by its
// owner alone (0700), whatever the umask; an existing one is left as it is. Whoever first
// writes below the data directory on a fresh install calls it: the web engine's storage and
// the log both come before the store's first open. Failures are left to the first real use.
void make_private_dir(const std::filesystem::path& dir);

}  // namespace util
