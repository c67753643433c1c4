// The model providers all agents share: "providers.toml" in the application
// data folder, mirrored into every profile's settings file as its
// [providers.<name>] tables, because each agent's engine reads its providers
// from its own settings file.
//
// A change writes the shared file first (keeping its comments and layout,
// providers_file.h) and then each profile's settings file (keeping theirs,
// config_writer.h). There is no rollback: a profile that cannot be updated
// leaves the shared file and the profiles done before it changed. No command
// restarts an agent; a running agent keeps the providers it was built with
// until the front end asks for a restart.
//
// The inline API key never leaves the back end: `ProviderDto` says only
// whether a key is available.
//
//   VELMORAN_TRY(save_provider(state, "my-proxy", input));
//   std::vector<ProviderDto> listed = VELMORAN_TRY(list_providers(state));
//
// Threading: any thread (the commands run on the main thread, one at a time);
// each function blocks on the file system and takes each file's lock for its
// own read and write only, so the files are not locked across the commands.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Invalid: the checks of `save_provider`, in the order they run.
inline constexpr std::string_view kProviderNameEmpty = "Provider name must not be empty";
inline constexpr std::string_view kApiBaseEmpty = "API base URL must not be empty";
inline constexpr std::string_view kDefaultModelEmpty = "Default model must not be empty";
// Invalid: `delete_provider` of some agents' default provider; their names,
// joined by ", ", fill "{}".
inline constexpr std::string_view kDefaultProviderInUse =
    "Cannot remove the default provider of {} \u2014 pick another default there first";
// Other: a profile's settings file that could not take the providers; the
// profile id and the failure's message fill "{}".
inline constexpr std::string_view kProfileConfigNotUpdated =
    "couldn't update the config.toml of agent '{}': {}";
// The usage event of a provider saved under a new name; its property
// "provider" is `analytics_provider_name` of the name.
inline constexpr std::string_view kProviderAddedEvent = "provider_added";

// The shared providers file of the application data folder.
std::filesystem::path providers_file_path(const AppState& state);

// One entry as the settings list shows it: the configured kind, else the one
// its name implies (`config::infer_provider_kind`); `has_credential`; unset
// optional fields as none, effort and replay_thinking as stored or off.
// Reads the environment; never fails.
ProviderDto provider_dto(const std::string& name, const config::ProviderConfig& provider);

// Every shared provider, ordered by name. Errors: those of
// `load_providers_file` (the file is created from its template when missing).
AppResult<std::vector<ProviderDto>> list_providers(const AppState& state);

// Adds or replaces the provider under `name` trimmed of white space, then
// copies the providers into every profile. The entry takes every field of
// `input` (texts untrimmed; env_var only when not blank; replay_thinking
// only when true); from an entry it replaces only the kind (when `input`
// names none) and the inline key (unless `input` clears it or sends one that
// is not blank) survive. A new name queues kProviderAddedEvent. Errors, in
// order: Invalid kProviderNameEmpty, kApiBaseEmpty, kDefaultModelEmpty
// (nothing read or written); those of `load_providers_file`,
// `write_providers_file` and `sync_providers_to_all_profiles`.
AppResult<void> save_provider(AppState& state, std::string_view name, ProviderInput input);

// Removes the provider named exactly `name` (nothing when absent) unless a
// loaded profile has it as its default provider, then rewrites the shared
// file and copies the providers into every profile, even when nothing was
// removed. Profiles whose settings do not read are not asked. Errors:
// kAppDatabasePrefix for the profile rows; Invalid kDefaultProviderInUse
// with the profiles' names, oldest first (nothing written); those of
// `load_providers_file`, `write_providers_file` and
// `sync_providers_to_all_profiles`.
AppResult<void> delete_provider(AppState& state, std::string_view name);

// Replaces the providers of every loaded profile's settings file with
// `providers` (`write_providers_into_config`). A failing profile does not
// stop the others; the first failure is answered as Other
// kProfileConfigNotUpdated. Errors: also Other kPoisonedLock from the profile
// map, before anything is written.
AppResult<void> sync_providers_to_all_profiles(const AppState& state,
                                               const ProvidersMap& providers);

}  // namespace velmoran::app
