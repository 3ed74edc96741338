// The names of every command of the system with their mode. The dispatcher knows all of
// them from the start: a command whose module is not part of this build answers
// "{name} is not available in this build" instead of the not-found text.
#pragma once

#include <span>
#include <string_view>

#include "app/commands.h"

namespace app {

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

// Adds a stub for every listed name the registry lacks; a later registration of the
// real command replaces its stub, so the call may come anywhere in build_registry().
void add_missing_command_stubs(Registry& r);

}  // namespace app
