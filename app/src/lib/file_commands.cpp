// The bodies of the Files view and identity-file commands: each finds its
// folder, then hands over to the artifacts or identity module.
#include "app_data.h"
#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/app/commands/files.h"
#include "velmoran/app/profile_identity/identity_file.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Artifact commands work inside the folder that artifact_folder finds for the project id.
// Identity-file commands work in the resolved profile's directory. Any lookup failure ends the
// command before the file module is called.
void register_file_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListArtifacts>(
      [](AppState& state, ListArtifacts::Args args) -> AppResult<std::vector<ArtifactEntryDto>> {
        const auto base = VELMORAN_TRY(artifact_folder(state, args.project_id));
        // An absent dir is passed as an empty string, so listing with no dir uses the base folder
        // as list_artifacts treats "".
        return list_artifacts(base, args.dir.value_or(""));
      });
  dispatcher.handle<ReadArtifact>(
      [](AppState& state, ProjectPathArgs args) -> AppResult<ArtifactContentDto> {
        const auto base = VELMORAN_TRY(artifact_folder(state, args.project_id));
        return read_artifact(base, args.path);
      });
  dispatcher.handle<DeleteArtifact>(
      [](AppState& state, ProjectPathArgs args) -> AppResult<Nothing> {
        const auto base = VELMORAN_TRY(artifact_folder(state, args.project_id));
        // Reading and deleting take a path relative to the same project base that listing uses.
        return nothing_or_error(delete_artifact(base, args.path));
      });
  // Answers the system prompt file's path in the profile directory as text, without reading the
  // file.
  dispatcher.handle<GetSystemPromptPath>(
      [](AppState& state, ProfileArgs args) -> AppResult<std::string> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        return system_prompt_path(profile->dir);
      });
  dispatcher.handle<ReadSystemPrompt>(
      [](AppState& state, ProfileArgs args) -> AppResult<std::string> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        return read_system_prompt(profile->dir);
      });
  dispatcher.handle<SaveSystemPrompt>(
      [](AppState& state, ProfileContentArgs args) -> AppResult<Nothing> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        // Saving writes the content through save_system_prompt and drops its value, answering
        // empty or with the error.
        return nothing_or_error(save_system_prompt(profile->dir, args.content));
      });
}

}  // namespace velmoran::app
