// Argument shapes that several commands share, each with its declaration.
#pragma once

#include <optional>
#include <string>

#include "velmoran/app/dto/command.h"

namespace velmoran::app {

struct ConnectionArgs {
  std::optional<std::string> connection_id;
};
// The declaration's order of `arg` calls is the order of the generated function's parameters;
// "connectionId" may be missing or null because its member is optional.
inline constexpr auto kConnectionArgs =
    arguments(arg("connectionId", &ConnectionArgs::connection_id));

struct IdArgs {
  std::string id;
};
// "id" is a plain string, so a call without it fails before the command runs.
inline constexpr auto kIdArgs = arguments(arg("id", &IdArgs::id));

struct ProfileArgs {
  std::optional<std::string> profile_id;
};
inline constexpr auto kProfileArgs = arguments(arg("profileId", &ProfileArgs::profile_id));

struct ProfileNameArgs {
  std::optional<std::string> profile_id;
  std::string name;
};
// The generated function takes profileId first, then name; only name is required.
inline constexpr auto kProfileNameArgs =
    arguments(arg("profileId", &ProfileNameArgs::profile_id), arg("name", &ProfileNameArgs::name));

struct ProfileNameContentArgs {
  std::optional<std::string> profile_id;
  std::string name;
  std::string content;
};
// Three positional parameters in this order: profileId (optional), name, content.
inline constexpr auto kProfileNameContentArgs = arguments(
    arg("profileId", &ProfileNameContentArgs::profile_id),
    arg("name", &ProfileNameContentArgs::name), arg("content", &ProfileNameContentArgs::content));

struct ProfileContentArgs {
  std::optional<std::string> profile_id;
  std::string content;
};
inline constexpr auto kProfileContentArgs =
    arguments(arg("profileId", &ProfileContentArgs::profile_id),
              arg("content", &ProfileContentArgs::content));

struct ProjectPathArgs {
  std::optional<std::string> project_id;
  std::string path;
};
// The projectId key may be missing or null; path is always required.
inline constexpr auto kProjectPathArgs =
    arguments(arg("projectId", &ProjectPathArgs::project_id), arg("path", &ProjectPathArgs::path));

}  // namespace velmoran::app
