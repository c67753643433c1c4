// The bodies of the profile and project commands; their logic lives in
// commands/profiles.h and commands/projects.h.
#include "app_data.h"
#include "velmoran/app/commands/profiles.h"
#include "velmoran/app/commands/projects.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Each body hands its arguments to the profile or project module. Commands whose module result
// carries no value are wrapped to answer empty.
void register_profile_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListProfiles>([](AppState& state, NoArgs) { return list_profiles(state); });
  // The whole argument struct is moved into create_profile. Update moves only the settings and
  // passes the id separately.
  dispatcher.handle<CreateProfile>([](AppState& state, CreateProfile::Args args) {
    return create_profile(state, std::move(args));
  });
  dispatcher.handle<UpdateProfile>([](AppState& state, UpdateProfile::Args args) {
    return update_profile(state, args.id, std::move(args.settings));
  });
  dispatcher.handle<SetActiveProfile>(
      [](AppState& state, IdArgs args) { return set_active_profile(state, args.id); });
  // Deleting answers empty on success; set_active_profile's own result is returned as is.
  dispatcher.handle<DeleteProfile>([](AppState& state, IdArgs args) {
    return nothing_or_error(delete_profile(state, args.id));
  });

  dispatcher.handle<ListProjects>(
      [](AppState& state, ProfileArgs args) { return list_projects(state, args.profile_id); });
  dispatcher.handle<AddProject>([](AppState& state, AddProject::Args args) {
    return add_project(state, args.profile_id, args.name, args.path);
  });
  dispatcher.handle<RenameProject>([](AppState& state, RenameProject::Args args) {
    return rename_project(state, args.id, args.name);
  });
  dispatcher.handle<RemoveProject>([](AppState& state, IdArgs args) {
    return nothing_or_error(remove_project(state, args.id));
  });
  // The shell permission is stored per project, and the module's result is returned unchanged.
  dispatcher.handle<SetProjectAllowShell>([](AppState& state, SetProjectAllowShell::Args args) {
    return set_project_allow_shell(state, args.id, args.allow_shell);
  });
  dispatcher.handle<RelocateProject>([](AppState& state, RelocateProject::Args args) {
    return relocate_project(state, args.id, args.path);
  });
  dispatcher.handle<OpenProject>(
      [](AppState& state, IdArgs args) { return open_project(state, args.id); });
}

}  // namespace velmoran::app
