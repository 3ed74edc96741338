// The answer of a failed page call, the same for every command: the whole error chain (with
// where its root cause was raised) goes to the application log as "command {name} failed:
// …", and only the outermost text reaches the page. The dispatcher answers its commands'
// failures through here, and the shell its own "plugin:*" commands'.
#pragma once

#include <exception>
#include <string>

#include "ipc/dispatcher.h"
#include "util/error.h"

namespace ipc {

Answer failure_answer(const std::string& name, const util::Error& e);
Answer failure_answer(const std::string& name, const std::exception& e);
// A throw of something that is no exception.
Answer failure_answer(const std::string& name);

}  // namespace ipc
