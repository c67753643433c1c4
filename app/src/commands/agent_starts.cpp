/*
 * Starts embedded agent connections for a profile and restarts the ones already registered. The
 * default connection's id is kLocalConnectionPrefix followed by the profile id, and it runs in the
 * profile's workspace folder. A project connection's id adds "/" and the project id, and it runs
 * in the project's folder with that project's shell setting.
 */
#include "velmoran/app/commands/agent_starts.h"

#include <filesystem>
#include <system_error>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/connection/embedded_start.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

std::string default_connection_id(const ProfileRuntime& profile) {
  // For example, profile id "p1" gives the prefix followed by "p1".
  return std::string(kLocalConnectionPrefix) + profile.id;
}

AppResult<void> start_default_connection(const std::shared_ptr<ProfileRuntime>& profile,
                                         const std::shared_ptr<EventSink>& events,
                                         RwLock<ConnectionRegistry>& registry) {
  // std::nullopt marks this as a start that is not tied to a project.
  return start_embedded_connection(default_connection_id(*profile), profile->dir / kWorkspaceFolder,
                                   profile, events, registry, std::nullopt);
}

AppResult<std::string> start_project_connection(const std::shared_ptr<ProfileRuntime>& profile,
                                                const std::shared_ptr<EventSink>& events,
                                                RwLock<ConnectionRegistry>& registry,
                                                const ProjectRecord& project) {
  const std::filesystem::path folder(project.path);
  std::error_code error;
  // Follows links: a link to a folder is a usable project folder.
  if (!std::filesystem::is_directory(folder, error) || error)
    return AppError::not_found(
        fill_placeholders(kProjectFolderMissing, {project.name, project.path}));
  // For example, profile "p1" and project "x" give the prefix plus "p1/x"; the slash after the
  // profile id is what classifies an id as a project id.
  std::string connection_id = std::string(kLocalConnectionPrefix) + profile->id + "/" + project.id;
  VELMORAN_TRY(start_embedded_connection(connection_id, folder, profile, events, registry,
                                         ProjectStart{project.id, project.allow_shell}));
  return connection_id;
}

AppResult<void> restart_profile_connections(const RwLock<ConnectionRegistry>& registry,
                                            std::string_view profile_id,
                                            const CancellationToken& token) {
  // Stops at the first failing connection, so later ones are left unrestarted.
  for (const auto& connection : profile_connections(registry, profile_id)) {
    Result<void> restarted = connection->restart(token);
    if (!restarted.has_value()) return app_error_from_engine(std::move(restarted).error());
  }
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
