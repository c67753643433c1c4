// The records of the user's agents (profiles) and their project folders, as
// the front end lists and edits them.
//
// All but `ProfileSettings` are answers only: the back end writes every key,
// an absent value as null (never a missing key). `ProfileSettings` is read
// from the "settings" argument of `create_profile` and `update_profile`: all
// four keys are required, a repeated key or a value that is not a text is
// refused, unknown keys are ignored, and the array form of four texts in
// field order reads too. Times are the app database's Unix seconds.
//
// Threading: plain values; safe to build and write on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/wire.h"

namespace velmoran::app {

// One agent as the front end lists it.
struct ProfileDto {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string color;  // empty for the neutral default, never null
  std::string template_id;
  std::int64_t created_at = 0;
  bool is_active = false;
  bool onboarded = false;
  std::string embedded_connection_id;  // "local:" and the id, whether or not it runs
  std::string dir;
  bool shared_memory = false;
  friend bool operator==(const ProfileDto&, const ProfileDto&) = default;
};

// A built-in template a new agent starts from (its system prompt stays in
// the back end).
struct ProfileTemplateDto {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  friend bool operator==(const ProfileTemplateDto&, const ProfileTemplateDto&) = default;
};

// The part of an agent the user edits.
struct ProfileSettings {
  std::string name;
  std::string description;
  std::string icon;
  std::string color;
  friend bool operator==(const ProfileSettings&, const ProfileSettings&) = default;
};

// The state of the memory store every agent shares.
struct SharedMemoryStatsDto {
  bool available = false;
  std::uint64_t notes = 0;  // 0 while the store is not open
  friend bool operator==(const SharedMemoryStatsDto&, const SharedMemoryStatsDto&) = default;
};

// Another agent with a project on the same folder.
struct OtherAgentDto {
  std::string id;
  std::string name;
  friend bool operator==(const OtherAgentDto&, const OtherAgentDto&) = default;
};

// One project folder of an agent.
struct ProjectDto {
  std::string id;
  std::string profile_id;
  std::string name;
  std::string path;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_opened_at;  // none while never opened
  std::string connection_id;
  bool is_open = false;
  std::vector<OtherAgentDto> also_used_by;
  bool is_home_dir = false;
  bool folder_missing = false;
  std::optional<bool> allow_shell;  // none: the agent's own setting applies
  friend bool operator==(const ProjectDto&, const ProjectDto&) = default;
};

// Every record of profiles and projects.
using ProfileRecords = std::tuple<ProfileDto, ProfileTemplateDto, ProfileSettings,
                                  SharedMemoryStatsDto, ProjectDto, OtherAgentDto>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

template <>
struct Describe<ProfileDto> {
  static constexpr auto kType = record<ProfileDto>(
      "ProfileDto", "commands::profiles", "",
      field("id", &ProfileDto::id,
            "The profile's id; its folder is this id inside the folder \"profiles\" of the "
            "application's data folder."),
      field("name", &ProfileDto::name, "The agent's display name."),
      field("description", &ProfileDto::description, "A short description; may be empty."),
      field("icon", &ProfileDto::icon, "One of the front end's icon ids."),
      field("color", &ProfileDto::color, "Its icon's color id; empty for the neutral default."),
      field("template", &ProfileDto::template_id, "The template it was created from."),
      field("createdAt", &ProfileDto::created_at, "When the profile was created, Unix seconds."),
      field("isActive", &ProfileDto::is_active,
            "This profile is the active one; at most one element of a list has true."),
      field("onboarded", &ProfileDto::onboarded,
            "Whether the profile has been through onboarding."),
      field("embeddedConnectionId", &ProfileDto::embedded_connection_id,
            "The id its embedded connection has (or will have, once it's built)."),
      field("dir", &ProfileDto::dir, "The full path of the profile's folder."),
      field("sharedMemory", &ProfileDto::shared_memory,
            "Whether its agent gets the shared-memory tools."));
};

template <>
struct Describe<ProfileTemplateDto> {
  static constexpr auto kType = record<ProfileTemplateDto>(
      "ProfileTemplateDto", "profile::template", "", field("id", &ProfileTemplateDto::id),
      field("name", &ProfileTemplateDto::name),
      field("description", &ProfileTemplateDto::description),
      field("icon", &ProfileTemplateDto::icon));
};

template <>
struct Describe<ProfileSettings> {
  static constexpr auto kType = record<ProfileSettings>(
      "ProfileSettings", "app_db",
      "the part of a profile the user edits, who the agent is and what it can do; seeded from "
      "its template on creation",
      field("name", &ProfileSettings::name, "The agent's display name."),
      field("description", &ProfileSettings::description, "Short description; may be empty."),
      field("icon", &ProfileSettings::icon,
            "One of the frontend's icon ids; unknown ones show a default."),
      field("color", &ProfileSettings::color,
            "One of the front end's icon colour ids; empty or unrecognised ones show the neutral "
            "default."));
};

template <>
struct Describe<SharedMemoryStatsDto> {
  static constexpr auto kType =
      record<SharedMemoryStatsDto>("SharedMemoryStatsDto", "commands::profiles", "",
                                   field("available", &SharedMemoryStatsDto::available),
                                   field("notes", &SharedMemoryStatsDto::notes));
};

template <>
struct Describe<OtherAgentDto> {
  static constexpr auto kType =
      record<OtherAgentDto>("OtherAgentDto", "commands::projects", "",
                            field("id", &OtherAgentDto::id), field("name", &OtherAgentDto::name));
};

template <>
struct Describe<ProjectDto> {
  static constexpr auto kType = record<ProjectDto>(
      "ProjectDto", "commands::projects", "", field("id", &ProjectDto::id, "The project's id."),
      field("profileId", &ProjectDto::profile_id,
            "The id of the agent (profile) the project belongs to."),
      field("name", &ProjectDto::name,
            "Display name (when added without a name, the folder's name)."),
      field("path", &ProjectDto::path, "The full path of the project's folder."),
      field("createdAt", &ProjectDto::created_at, "When the project was added, Unix seconds."),
      field("lastOpenedAt", &ProjectDto::last_opened_at,
            "When the project was last opened, Unix seconds; null while it has never been "
            "opened."),
      field("connectionId", &ProjectDto::connection_id,
            "The id its client has (or will have, once opened)."),
      field("isOpen", &ProjectDto::is_open, "Whether its client is running."),
      field("alsoUsedBy", &ProjectDto::also_used_by,
            "Other agents with a project on the same folder: they could edit the same files at "
            "the same time. Empty when there are none."),
      field("isHomeDir", &ProjectDto::is_home_dir,
            "The folder is the user's home folder: the agent can reach everything in it."),
      field("folderMissing", &ProjectDto::folder_missing,
            "The folder isn't there (moved, deleted, an unmounted drive): the project can't open "
            "until it is pointed at another one."),
      field("allowShell", &ProjectDto::allow_shell,
            "The project's own `allow_shell`: null keeps the agent's own shell setting; true or "
            "false overrides it for this project."));
};

}  // namespace velmoran::app::wire
