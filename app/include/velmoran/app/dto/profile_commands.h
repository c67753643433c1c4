// The commands of profiles, projects, notifications, onboarding, the system prompt and files, in
// the order of the command table. An absent "profileId" means the active profile; an absent
// "projectId" of the file commands means the active profile's own "workspace" folder.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/app_records.h"
#include "velmoran/app/dto/command.h"
#include "velmoran/app/dto/profile_records.h"

namespace velmoran::app {

// --- Profiles, the agents of the user interface ----------------------------------

struct ListProfiles {
  static constexpr CommandInfo kInfo{"list_profiles", Runs::MainThread, "the profiles"};
  using Args = NoArgs;
  // NoArgs with an empty arguments() list: the command reads no keys from its call.
  static constexpr auto kArgs = arguments();
  using Result = Fallible<std::vector<ProfileDto>>;
};

struct ListProfileTemplates {
  // Its Result is Infallible, the only one in this table; every other command here answers with a
  // Fallible result.
  static constexpr CommandInfo kInfo{"list_profile_templates", Runs::MainThread,
                                     "the templates that a profile can be created from"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Infallible<std::vector<ProfileTemplateDto>>;
};

struct CreateProfile {
  static constexpr CommandInfo kInfo{
      "create_profile", Runs::MainThread,
      "Creates a profile from the template, without switching to it."};
  struct Args {
    // The wire key is "template", not "templateId", the same key under which ProfileDto writes
    // template_id back.
    std::string template_id;
    // Read under ProfileSettings' rules, so "settings" must carry all four of name, description,
    // icon and color.
    ProfileSettings settings;
    bool shared_memory = false;
    // Optional, unlike the other three members, which a call always fills.
    std::optional<std::string> default_provider_from;
  };
  static constexpr auto kArgs =
      arguments(arg("template", &Args::template_id), arg("settings", &Args::settings),
                arg("sharedMemory", &Args::shared_memory),
                arg("defaultProviderFrom", &Args::default_provider_from));
  using Result = Fallible<ProfileDto>;
};

struct SetActiveProfile {
  // The returned ProfileDto can come back before the embedded agent is up; the page then waits for
  // "embedded:ready", whose EmbeddedReadyPayload has no projectId for the profile's own workspace.
  static constexpr CommandInfo kInfo{
      "set_active_profile", Runs::MainThread,
      "Selects the agent, deselecting any server, and starts its embedded agent if it is not "
      "running yet; \"embedded:ready\" follows once it is up."};
  struct Args {
    // A ProfileDto id; its embedded connection id is "local:" followed by this id.
    std::string id;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id));
  using Result = Fallible<ProfileDto>;
};

struct UpdateProfile {
  static constexpr CommandInfo kInfo{
      "update_profile", Runs::MainThread,
      "saves the profile's name, description, icon and icon colour from \"settings\""};
  struct Args {
    std::string id;
    // Because ProfileSettings needs every key, a rename alone must still send the current
    // description, icon and color, or the call is refused.
    ProfileSettings settings;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id), arg("settings", &Args::settings));
  using Result = Fallible<ProfileDto>;
};

struct DeleteProfile {
  static constexpr CommandInfo kInfo{
      "delete_profile", Runs::MainThread,
      "Deletes a profile and its whole folder (settings, history, memory, workspace) together "
      "with its project list."};
  struct Args {
    std::string id;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id));
  using Result = Fallible<Nothing>;
};

struct SetProfileSharedMemory {
  // Runs::Async, like get_shared_memory_stats and open_project; list_artifacts is OffMainThread
  // and every other command in this table is MainThread.
  static constexpr CommandInfo kInfo{
      "set_profile_shared_memory", Runs::Async,
      "Turns shared memory on or off for the profile, together with the skill on using it."};
  struct Args {
    std::string id;
    bool enabled = false;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id), arg("enabled", &Args::enabled));
  using Result = Fallible<ProfileDto>;
};

struct GetSharedMemoryStats {
  // Notes stays 0 while the store is not open, so only "available" tells a closed store from an
  // open, empty one.
  static constexpr CommandInfo kInfo{"get_shared_memory_stats", Runs::Async,
                                     "the state of the shared memory store"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<SharedMemoryStatsDto>;
};

// --- Projects ----------------------------------------------------------------------

struct ListProjects {
  // Ordered by last opening, newest first; a ProjectDto's lastOpenedAt is null until its first
  // open.
  static constexpr CommandInfo kInfo{
      "list_projects", Runs::MainThread,
      "the projects of the profile (absent: the active agent), most recently opened first"};
  struct Args {
    std::optional<std::string> profile_id;
  };
  static constexpr auto kArgs = arguments(arg("profileId", &Args::profile_id));
  using Result = Fallible<std::vector<ProjectDto>>;
};

struct AddProject {
  static constexpr CommandInfo kInfo{
      "add_project", Runs::MainThread,
      "adds the folder \"path\" as a project of the profile without opening it; \"name\" "
      "defaults to the folder's name"};
  struct Args {
    // Required here, unlike the optional profileId of list_projects and the system-prompt
    // commands, so a project is always added to a named profile rather than to the active one.
    std::string profile_id;
    // Absent means the folder's own name: path "/home/u/src/site" with no name gives a project
    // named "site".
    std::optional<std::string> name;
    // The same checks apply to the new path of relocate_project.
    std::string path;
  };
  static constexpr auto kArgs = arguments(arg("profileId", &Args::profile_id),
                                          arg("name", &Args::name), arg("path", &Args::path));
  using Result = Fallible<ProjectDto>;
};

struct RenameProject {
  static constexpr CommandInfo kInfo{"rename_project", Runs::MainThread, "renames a project"};
  struct Args {
    std::string id;
    std::string name;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id), arg("name", &Args::name));
  using Result = Fallible<ProjectDto>;
};

struct RemoveProject {
  static constexpr CommandInfo kInfo{"remove_project", Runs::MainThread,
                                     "Stops the project's client and forgets the project."};
  struct Args {
    // The ProjectDto id, not its connectionId; the two are separate fields of the record.
    std::string id;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id));
  using Result = Fallible<Nothing>;
};

struct OpenProject {
  // The id returned is the one ProjectDto's connectionId already names, so the page can match it
  // against the connectionId of the later "embedded:ready" payload.
  static constexpr CommandInfo kInfo{
      "open_project", Runs::Async,
      "Starts the project's client if it is not running yet and returns its connection id; "
      "\"embedded:ready\" follows once the client is up."};
  struct Args {
    std::string id;
  };
  // Result holds the connection id as plain text, not a ProjectDto.
  static constexpr auto kArgs = arguments(arg("id", &Args::id));
  using Result = Fallible<std::string>;
};

struct SetProjectAllowShell {
  static constexpr CommandInfo kInfo{
      "set_project_allow_shell", Runs::MainThread,
      "Sets the project's own shell permission; null means the agent's setting applies."};
  struct Args {
    std::string id;
    // Three states: null leaves the agent's own setting in force, true or false overrides it;
    // ProjectDto's allowShell reports back the same three states.
    std::optional<bool> allow_shell;
  };
  static constexpr auto kArgs =
      arguments(arg("id", &Args::id), arg("allowShell", &Args::allow_shell));
  using Result = Fallible<ProjectDto>;
};

struct RelocateProject {
  // For a ProjectDto with folderMissing true, which cannot open until it is pointed at an existing
  // folder.
  static constexpr CommandInfo kInfo{
      "relocate_project", Runs::MainThread,
      "Points the project at another folder, for a folder that went missing or moved, with the "
      "same checks as `add_project`."};
  struct Args {
    std::string id;
    // Checked as add_project checks its "path".
    std::string path;
  };
  static constexpr auto kArgs = arguments(arg("id", &Args::id), arg("path", &Args::path));
  using Result = Fallible<ProjectDto>;
};

// --- Notifications -----------------------------------------------------------------

struct GetNotificationSettings {
  static constexpr CommandInfo kInfo{"get_notification_settings", Runs::MainThread,
                                     "the notification settings"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<NotificationSettingsDto>;
};

struct SaveNotificationSettings {
  static constexpr CommandInfo kInfo{"save_notification_settings", Runs::MainThread,
                                     "stores the notification settings"};
  struct Args {
    // The whole NotificationSettingsDto, the same record get_notification_settings returns, so the
    // page can send back what it read with its edits.
    NotificationSettingsDto settings;
  };
  static constexpr auto kArgs = arguments(arg("settings", &Args::settings));
  using Result = Fallible<Nothing>;
};

// --- Onboarding --------------------------------------------------------------------

struct GetOnboardingState {
  // None of the four onboarding commands takes a profileId: each works on the active profile only.
  static constexpr CommandInfo kInfo{"get_onboarding_state", Runs::MainThread,
                                     "the onboarding state of the active profile"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<OnboardingStateDto>;
};

struct SetOnboardingStep {
  static constexpr CommandInfo kInfo{"set_onboarding_step", Runs::MainThread,
                                     "records the onboarding step that the user reached"};
  struct Args {
    // Taken as given text; nothing in Args limits which values a step may have.
    std::string step;
  };
  static constexpr auto kArgs = arguments(arg("step", &Args::step));
  using Result = Fallible<Nothing>;
};

struct CompleteOnboarding {
  static constexpr CommandInfo kInfo{"complete_onboarding", Runs::MainThread,
                                     "marks the onboarding as completed"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<Nothing>;
};

struct ResetOnboarding {
  // Undoes what set_onboarding_step and complete_onboarding recorded for the active profile.
  static constexpr CommandInfo kInfo{
      "reset_onboarding", Runs::MainThread,
      "clears the progress, so that the onboarding runs again on the next navigation"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<Nothing>;
};

// --- System prompt -----------------------------------------------------------------

struct GetSystemPromptPath {
  static constexpr CommandInfo kInfo{"get_system_prompt_path", Runs::MainThread,
                                     "the path of the profile's \"system.md\""};
  struct Args {
    // Absent selects the active profile, as for read_system_prompt and save_system_prompt.
    std::optional<std::string> profile_id;
  };
  static constexpr auto kArgs = arguments(arg("profileId", &Args::profile_id));
  using Result = Fallible<std::string>;
};

struct ReadSystemPrompt {
  // Result is the file's text as one string.
  static constexpr CommandInfo kInfo{"read_system_prompt", Runs::MainThread,
                                     "The text of \"system.md\"."};
  struct Args {
    std::optional<std::string> profile_id;
  };
  static constexpr auto kArgs = arguments(arg("profileId", &Args::profile_id));
  using Result = Fallible<std::string>;
};

struct SaveSystemPrompt {
  static constexpr CommandInfo kInfo{"save_system_prompt", Runs::MainThread,
                                     "writes \"system.md\""};
  struct Args {
    std::optional<std::string> profile_id;
    // The whole text to write, not a part of the file.
    std::string content;
  };
  static constexpr auto kArgs =
      arguments(arg("profileId", &Args::profile_id), arg("content", &Args::content));
  using Result = Fallible<Nothing>;
};

// --- Files -------------------------------------------------------------------------

// Polled by the Files view, so it runs on the pool although its body is
// synchronous.
struct ListArtifacts {
  // Runs::OffMainThread, the only command in this table with that value.
  static constexpr CommandInfo kInfo{"list_artifacts", Runs::OffMainThread,
                                     "One folder of the project."};
  struct Args {
    // Optional, as in read_artifact and delete_artifact.
    std::optional<std::string> project_id;
    std::optional<std::string> dir;  // relative; empty for the top level
  };
  static constexpr auto kArgs =
      arguments(arg("projectId", &Args::project_id), arg("dir", &Args::dir));
  using Result = Fallible<std::vector<ArtifactEntryDto>>;
};

// Unlike list_artifacts it runs on the main thread, and its path is required.
struct ReadArtifact {
  static constexpr CommandInfo kInfo{"read_artifact", Runs::MainThread, "a preview of one file"};
  struct Args {
    std::optional<std::string> project_id;
    // A single file, where list_artifacts takes a folder in "dir".
    std::string path;
  };
  // Same two keys as delete_artifact, so a path shown in a preview can be passed on to a delete
  // unchanged.
  static constexpr auto kArgs =
      arguments(arg("projectId", &Args::project_id), arg("path", &Args::path));
  using Result = Fallible<ArtifactContentDto>;
};

struct DeleteArtifact {
  static constexpr CommandInfo kInfo{"delete_artifact", Runs::MainThread, "deletes one file"};
  struct Args {
    std::optional<std::string> project_id;
    std::string path;
  };
  // The result carries Nothing: the page gets no record back, only whether the deletion failed.
  static constexpr auto kArgs =
      arguments(arg("projectId", &Args::project_id), arg("path", &Args::path));
  using Result = Fallible<Nothing>;
};

using ProfileCommands =
    std::tuple<ListProfiles, ListProfileTemplates, CreateProfile, SetActiveProfile, UpdateProfile,
               DeleteProfile, SetProfileSharedMemory, GetSharedMemoryStats, ListProjects,
               AddProject, RenameProject, RemoveProject, OpenProject, SetProjectAllowShell,
               RelocateProject, GetNotificationSettings, SaveNotificationSettings,
               GetOnboardingState, SetOnboardingStep, CompleteOnboarding, ResetOnboarding,
               GetSystemPromptPath, ReadSystemPrompt, SaveSystemPrompt, ListArtifacts, ReadArtifact,
               DeleteArtifact>;

}  // namespace velmoran::app
