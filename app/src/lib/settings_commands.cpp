// The bodies of the engine-settings and provider commands.
#include "app_data.h"
#include "velmoran/app/commands/engine_settings.h"
#include "velmoran/app/commands/files.h"
#include "velmoran/app/commands/providers.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

namespace {

// Loads the profile's config file and reduces it to the general-settings DTO; a failed profile
// lookup, read or parse is returned before any conversion runs.
AppResult<AppConfigDto> read_config_structured(const AppState& state,
                                               const std::optional<std::string>& profile_id) {
  // VELMORAN_TRY returns the lookup's error from this function at once, so the profile's dir is
  // only read once a profile was found.
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  return general_settings_of(VELMORAN_TRY(load_config_file(profile->dir)));
}

}  // namespace

// Binds each command type to its handler. Save and delete handlers go through nothing_or_error, so
// a success replies with no payload and a failure passes its error on; the read handlers return
// their result as it is.
void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.handle<GetConfigPath>(
      [](AppState& state, ProfileArgs args) { return get_config_path(state, args.profile_id); });
  dispatcher.handle<ReadConfig>(
      [](AppState& state, ProfileArgs args) { return read_config(state, args.profile_id); });
  dispatcher.handle<SaveConfig>([](AppState& state, ProfileContentArgs args) {
    return nothing_or_error(save_config(state, args.profile_id, args.content));
  });
  dispatcher.handle<ReadConfigStructured>([](AppState& state, ProfileArgs args) {
    return read_config_structured(state, args.profile_id);
  });
  dispatcher.handle<SaveGeneralSettings>([](AppState& state, SaveGeneralSettings::Args args) {
    return nothing_or_error(
        save_general_settings(state, args.profile_id, std::move(args.settings)));
  });
  // Takes NoArgs because the provider list is not per profile, unlike the config commands above.
  dispatcher.handle<ListProviders>([](AppState& state, NoArgs) { return list_providers(state); });
  dispatcher.handle<SaveProvider>([](AppState& state, SaveProvider::Args args) {
    return nothing_or_error(save_provider(state, args.name, std::move(args.input)));
  });
  dispatcher.handle<DeleteProvider>([](AppState& state, DeleteProvider::Args args) {
    return nothing_or_error(delete_provider(state, args.name));
  });
}

}  // namespace velmoran::app
