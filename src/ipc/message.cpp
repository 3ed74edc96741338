#include "ipc/message.h"

#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace ipc {

std::optional<Message> read_message(std::string_view text) {
  std::vector<util::json::Repeat> found;
  nlohmann::ordered_json msg;
  try {
    msg = util::json::parse_noting_repeats(text, found);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return std::nullopt;
  Message m;
  for (const auto& r : found) {
    if (r.path.empty()) {
      if (r.key == "cmd" || r.key == "args") return std::nullopt;
    } else if (r.path[0] == "args") {
      // An argument given twice is refused under its own key, a repeat deeper inside under
      // the argument that holds it; the first one in the text stands for the argument.
      const std::string& arg = r.path.size() == 1 ? r.key : r.path[1];
      m.repeats.emplace(arg, r.key);
    }
  }
  m.cmd = msg["cmd"].get<std::string>();
  m.args = std::make_shared<const nlohmann::ordered_json>(msg.contains("args") ? std::move(msg["args"])
                                                                       : nlohmann::ordered_json::object());
  return m;
}

}  // namespace ipc
