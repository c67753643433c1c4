// The choice of the user's home folder, apart from where its inputs come from.
#pragma once

#include <filesystem>
#include <optional>

namespace velmoran::config::detail {

// HOME when it is set and not empty, else the home folder of the account's
// entry in the user database when that is not empty, else nothing.
std::optional<std::filesystem::path> choose_home_dir(const char* home_variable,
                                                     const char* account_home);

}  // namespace velmoran::config::detail
