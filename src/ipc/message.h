// One message of the page's IPC, {"cmd": "<name>", "args": {...}}, read from its text.
//
// The page sends a message as JSON text; this turns it into the command name, the
// argument object (absent "args" is the empty object) and the keys the text gave twice
// inside each argument (`Repeats`), which `Args` refuses when the command reads
// that argument. The shell and the headless runner read messages alike through it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/args.h"

namespace ipc {

struct Message {
  std::string cmd;
  std::shared_ptr<const nlohmann::ordered_json> args;
  Repeats repeats;
};

// None when the text is no such message: not JSON, no text "cmd", or "cmd" or "args"
// given twice (which command, or which arguments, would be ambiguous).
std::optional<Message> read_message(std::string_view text);

}  // namespace ipc
