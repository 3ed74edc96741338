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

}  // namespace util
