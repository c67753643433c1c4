// The commands of feedback and usage analytics, in the order of the command table.
#pragma once

#include <tuple>

#include "velmoran/app/dto/command.h"

namespace velmoran::app {

using ShellCommands = std::tuple<>;

}  // namespace velmoran::app
