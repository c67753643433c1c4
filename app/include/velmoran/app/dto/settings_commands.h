// The commands of connections, servers, catalogues, sub-agents, skills, configuration, agents and
// MCP servers, in the order of the command table.
#pragma once

#include <tuple>

#include "velmoran/app/dto/command.h"

namespace velmoran::app {

using SettingsCommands = std::tuple<>;

}  // namespace velmoran::app
