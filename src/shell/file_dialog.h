// The page's open and save dialogs ("plugin:dialog|open", "plugin:dialog|save"): what a
// request asks of the desktop's file chooser, and the answer the page gets back. The GTK
// side (shell.cpp) only carries the request out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // glob patterns, "*.asc" matching any letter case
};

struct FileDialogRequest {
  enum class Action { Open, OpenFolder, Save };
  Action action = Action::Open;
  std::string title;
  bool multiple = false;
  std::optional<std::string> folder;  // absolute folder to start in
  std::optional<std::string> name;    // proposed file name (save) or file to select (open)
  std::vector<FileFilter> filters;
};

// Decodes the page's arguments: "title", "multiple", "directory", "defaultPath" and
// "filters" ([{name, extensions}]), all optional. For open, a folder in "defaultPath" (or a
// path ending in "/") only sets where the chooser starts; for save, only the last segment of
// "defaultPath" is taken, as the proposed name ("." and ".." propose none), and the chooser
// starts in its default folder. A wrong type fails with
// "invalid args `{key}` for command `{open|save}`: expected {type}"; a "defaultPath" or
// filter holding a NUL byte with "defaultPath contains a NUL byte" or "filter contains a
// NUL byte".
FileDialogRequest file_dialog_request(bool save, const nlohmann::ordered_json& args);

// "*.ext" for an extension, matching any letter case ("md" gives "*.[mM][dD]"); "*" stays
// "*". A leading dot is dropped.
std::string extension_pattern(const std::string& extension);

// The page's answer: null when the user cancelled (no paths); the list of paths for a
// multiple open; else the single chosen path.
nlohmann::ordered_json file_dialog_answer(const FileDialogRequest& request,
                                  const std::optional<std::vector<std::string>>& chosen);

}  // namespace shell
