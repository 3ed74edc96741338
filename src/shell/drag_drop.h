// Files dragged from the desktop onto a window: the "shell://drag-drop" event the page
// hears ({type: "enter"|"over"|"drop"|"leave", paths, position}) and the local paths of a
// dropped text/uri-list. The GTK side (windows.cpp) only feeds the web view's drag signals in.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr const char* kDragDropEvent = "shell://drag-drop";

// The local path of a "file:" URI ("file:///p" or "file://localhost/p"), percent-decoded;
// nullopt for another scheme, another host, a relative path, or a path holding NUL.
std::optional<std::string> path_from_file_uri(std::string_view uri);

// The local paths of a text/uri-list (RFC 2483: one URI a line, CRLF or LF, "#" lines are
// comments), in order, without the entries that are not local files.
std::vector<std::string> paths_from_uri_list(std::string_view list);

struct DragPosition {
  int x = 0;
  int y = 0;
};

// The event's payload: {type}, with "position" for enter and over, "paths" for a drop.
nlohmann::ordered_json drag_drop_payload(std::string_view type, const std::vector<std::string>& paths,
                                         std::optional<DragPosition> position);

// The state of one window's drag from outside the app, kept across GTK's signals: a drop
// is told to the page once the dropped list has arrived (WebKit asks for it itself, while
// the pointer moves or at the drop). Each call answers the payloads to send, in order.
class DragTracker {
 public:
  std::vector<nlohmann::ordered_json> motion(const void* drag, DragPosition at);
  std::vector<nlohmann::ordered_json> leave(const void* drag);
  std::vector<nlohmann::ordered_json> drop(const void* drag);
  std::vector<nlohmann::ordered_json> data(const void* drag, std::string_view uri_list);

 private:
  const void* drag_ = nullptr;
  bool inside_ = false;
  bool dropped_ = false;
  std::optional<std::vector<std::string>> paths_;
};

}  // namespace shell
