/*
 * Turns a toolkit's drag callbacks into the JSON payloads a page gets: enter, over, leave and
 * drop. DragTracker follows one drag at a time, known by a pointer that is compared and not
 * followed. The drop and the data with its file list may come in either order, so whichever is
 * first is remembered and the second sends the payload and resets the state. The URI functions
 * turn that list into plain paths.
 */
#include "shell/drag_drop.h"

namespace shell {

namespace {

// Gives 0 to 15, or -1 for a character that isn't a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds the case of `s` alone, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  if (!starts_with_ci(uri, "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  // Removes the 9 letters of "localhost" and keeps the slash that starts the path.
  if (starts_with_ci(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // A query or fragment has no place in a dropped file's address.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      // Both hex digits must be there: "%4" at the end is refused, "%41" gives "A".
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hex_value(rest[i + 1]);
      int lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so %00 is caught too; a NUL would cut the path short in C calls.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Lines may end in CRLF or LF. Blank lines, # comments and addresses that aren't local files are
// skipped, so the result can be empty.
std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto p = path_from_file_uri(line)) out.push_back(std::move(*p));
  }
  return out;
}

// Paths go out with a drop alone, even when the list is empty.
nlohmann::ordered_json drag_drop_payload(std::string_view type, const std::vector<std::string>& paths,
                                         std::optional<DragPosition> position) {
  nlohmann::ordered_json j;
  j["type"] = std::string(type);
  if (type == "drop") j["paths"] = paths;
  if (position) j["position"] = {{"x", position->x}, {"y", position->y}};
  return j;
}

std::vector<nlohmann::ordered_json> DragTracker::motion(const void* drag, DragPosition at) {
  std::vector<nlohmann::ordered_json> out;
  // A new drag, or the same one coming back, is announced with "enter" before "over". Coming back
  // keeps paths already received; a new drag forgets them.
  if (drag != drag_ || !inside_) {
    if (drag != drag_) {
      paths_.reset();
      dropped_ = false;
    }
    drag_ = drag;
    inside_ = true;
    out.push_back(drag_drop_payload("enter", {}, at));
  }
  out.push_back(drag_drop_payload("over", {}, at));
  return out;
}

// Keeps the drag and its paths, since GTK signals a leave just before a drop and the drop still
// needs them.
std::vector<nlohmann::ordered_json> DragTracker::leave(const void* drag) {
  if (drag != drag_ || !inside_) return {};
  inside_ = false;
  return {drag_drop_payload("leave", {}, std::nullopt)};
}

std::vector<nlohmann::ordered_json> DragTracker::drop(const void* drag) {
  std::vector<nlohmann::ordered_json> out;
  if (drag != drag_) {
    drag_ = drag;
    paths_.reset();
  }
  inside_ = false;
  if (paths_) {
    out.push_back(drag_drop_payload("drop", *paths_, std::nullopt));
    drag_ = nullptr;
    paths_.reset();
    dropped_ = false;
  } else {
    // The data isn't here yet: data() sends the drop when it arrives.
    dropped_ = true;
  }
  return out;
}

std::vector<nlohmann::ordered_json> DragTracker::data(const void* drag, std::string_view uri_list) {
  if (drag != drag_) {
    drag_ = drag;
    dropped_ = false;
  }
  paths_ = paths_from_uri_list(uri_list);
  // Data that comes before the drop is just stored, and drop() sends it.
  if (!dropped_) return {};
  std::vector<nlohmann::ordered_json> out{drag_drop_payload("drop", *paths_, std::nullopt)};
  drag_ = nullptr;
  paths_.reset();
  dropped_ = false;
  return out;
}

}  // namespace shell
