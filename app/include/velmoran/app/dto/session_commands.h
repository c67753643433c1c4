// The commands of sessions (list, open, prompt, permission, delete), in the order of the command
// table.
#pragma once

#include <tuple>

#include "velmoran/app/dto/command.h"

namespace velmoran::app {

using SessionCommands = std::tuple<>;

}  // namespace velmoran::app
