/*
 * Works out which folder a command's files belong in and which profile it acts on. A given project
 * id is looked up among every profile's projects in the database and gives that project's folder;
 * otherwise the active profile's workspace folder is used. A given profile id is looked up
 * directly; otherwise the active profile is returned.
 */
#include "velmoran/app/commands/files.h"

#include <vector>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

AppResult<std::filesystem::path> project_folder(AppState& state, const std::string& project_id) {
  // Every profile's projects: a project id names one project wherever it is.
  const std::vector<ProjectRecord> projects = VELMORAN_TRY(query_projects(*state.db));
  for (const ProjectRecord& project : projects) {
    if (project.id == project_id) return std::filesystem::path(project.path);
  }
  // An id that matches no project fails as not found; it does not fall back to the workspace.
  return AppError::not_found(fill_placeholders(kProjectNotFound, {project_id}));
}

}  // namespace

AppResult<std::filesystem::path> artifact_folder(AppState& state,
                                                 const std::optional<std::string>& project_id) {
  if (project_id.has_value()) return project_folder(state, *project_id);
  const auto profile = VELMORAN_TRY(active_profile(state));
  return profile->dir / kWorkspaceFolder;
}

AppResult<std::shared_ptr<ProfileRuntime>> profile_or_active(
    const AppState& state, const std::optional<std::string>& profile_id) {
  if (profile_id.has_value()) return lookup_profile(state, *profile_id);
  return active_profile(state);
}

}  // namespace velmoran::app
