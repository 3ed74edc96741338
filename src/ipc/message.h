// One message of the page's IPC, {"cmd": "<name>", "args": {...}}, read from its text.
// A message may also carry "tag" (text): its answer is then tagged (see `tag_answer`).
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
  // The tag of the answer the page holds ("" for none), when the page asks for a tagged answer.
  std::optional<std::string> tag;
};

// None when the text is no such message: not JSON, no text "cmd", or "cmd" or "args"
// given twice (which command, or which arguments, would be ambiguous).
std::optional<Message> read_message(std::string_view text);

// A successful answer's envelope, {"ok":...}, tagged with the SHA-256 digest of its text:
// {"same":"<digest>"} when the digest is `held` (the page holds that very answer and reads
// it again from memory: a long folder's list is not carried nor parsed again), else the
// envelope with the digest after the result, {"ok":...,"tag":"<digest>"}. Any other answer
// is given back as it is.
std::string tag_answer(std::string envelope, std::string_view held);

// The same JSON text with every character outside ASCII written as a \u escape (a pair of
// them beyond U+FFFF), so that the answer crosses to the page as a one-byte string: it
// parses to the same value. None when the text is not valid UTF-8 (the caller then hands it
// on as it is). Characters outside ASCII occur only inside JSON strings, where the escape
// means the same character.
std::optional<std::string> ascii_json(std::string_view text);

// `s` as a JSON string, quotes included, in exactly the text `ascii_json` makes of its
// compact dump with invalid UTF-8 replaced: the text the page receives for a string answer
// given as a value (\b \t \n \f \r \" \\ and \u00xx for the other control characters, DEL as
// it is, \u escapes for every other character outside ASCII, \ufffd where the dump
// replaces), written without the dump. For valid UTF-8 the text's length is counted first
// and the text written into one buffer of that size with `room` bytes of capacity to spare
// (see `kEnvelopeRoom`), so that a large string's text is neither grown nor copied on its
// way out; other bytes take the dump's own road.
std::string ascii_json_string(std::string_view s, std::size_t room = 0);

}  // namespace ipc
