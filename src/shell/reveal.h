// Showing a file in the desktop's file manager: the file manager's D-Bus service
// (org.freedesktop.FileManager1.ShowItems on the session bus) selects it in its folder;
// without such a service the folder holding it is opened with the desktop's opener.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace shell {

// "file://" URI of a path, percent-encoded; throws util::Error "invalid path" for a
// relative path or one the URI form can't hold.
std::string file_uri(const std::filesystem::path& path);
// The URI of the folder holding `path`, ending in "/".
std::string folder_uri(const std::filesystem::path& path);

struct RevealOptions {
  // The bus to ask; none means the session bus.
  std::optional<std::string> bus_address;
  // How long the file manager may take to answer.
  int timeout_ms = 5000;
};

// Asks the file manager to show `path`; when there is no bus, no such service or it
// answers with an error, calls `open_folder` once with folder_uri(path). The opener's
// failure (util::Error) is the caller's error.
void reveal_in_file_manager(const std::filesystem::path& path,
                            const std::function<void(const std::string&)>& open_folder,
                            const RevealOptions& options = {});

}  // namespace shell
