// The commands of profiles, projects, notifications, onboarding, the system prompt and files, in
// the order of the command table.
#pragma once

#include <tuple>

#include "velmoran/app/dto/command.h"

namespace velmoran::app {

using ProfileCommands = std::tuple<>;

}  // namespace velmoran::app
