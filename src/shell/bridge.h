// The scripts the shell puts into every page of its own scheme.
//
// The page talks to native code as through a WebKit message handler with reply:
//   window.webkit.messageHandlers.quorvelle.postMessage({id, cmd, args})
// resolves with the command's JSON result or rejects with its error text (a string).
// Commands named "plugin:<plugin>|<command>" are the shell's own (events, opener, dialogs,
// the window); every other name goes to the command dispatcher. Events reach the page
// through the page-global function `__quorvelleEvent(event, payload)` that the page
// defines.
//
// The real message handler lives in an isolated script world that only the shell's own
// script shares; that script forwards the requests the top frame of an own-scheme page
// posts to itself. Frames of other origins (iframes, foreign pages) have no way in: they
// neither see the handler nor can they post as the top frame.
#pragma once

#include <string>

namespace shell {

inline constexpr const char* kBridgeWorld = "qv-bridge";
inline constexpr const char* kBridgeHandler = "quorvelle";

std::string page_script(const std::string& label);
std::string bridge_script();

}  // namespace shell
