// What the shell and its module in WebKit's web process (web_process.cpp) agree on: where
// the module lies and the messages between them. No other code of the app is linked into
// that module, so this header holds constants only.
#pragma once

namespace shell::web_process {

// The directory of the module, beside the program; WebKit loads every module in it into
// each web process the app starts.
inline constexpr const char* kDirName = "web-process";

// Sent to a window's page after a long answer was handed to it: the page has parsed its
// text into rows and dropped them (and often a list of the same length it showed before),
// garbage the script engine leaves in its old generation until its next full collection,
// which it starts by its own measure only much later. The module collects once the page has
// had no scroll or input for a moment. No parameters, no reply.
inline constexpr const char* kCollectGarbage = "quorvelle:collect-garbage";

}  // namespace shell::web_process
