// The front end's 77 commands in registration order: one table that drives
// both the dispatcher and the generated TypeScript bindings.
#pragma once

#include <tuple>
#include <utility>

#include "velmoran/app/dto/profile_commands.h"
#include "velmoran/app/dto/session_commands.h"
#include "velmoran/app/dto/settings_commands.h"
#include "velmoran/app/dto/shell_commands.h"

namespace velmoran::app {

using CommandTable =
    decltype(std::tuple_cat(std::declval<SessionCommands>(), std::declval<SettingsCommands>(),
                            std::declval<ProfileCommands>(), std::declval<ShellCommands>()));

}  // namespace velmoran::app
