#include "velmoran/app/commands/connections.h"

#include <algorithm>
#include <utility>

#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

// The id an absent connection id stands for: the selected server's, even
// one that is offline or no longer stored, else the active profile's agent.
AppResult<std::string> selection_connection_id(const AppState& state) {
  const std::optional<std::string> server = VELMORAN_TRY(get_active_server_id(state));
  if (server.has_value()) return std::string(kRemoteConnectionPrefix) + *server;
  const std::shared_ptr<ProfileRuntime> profile = VELMORAN_TRY(active_profile(state));
  return default_connection_id(*profile);
}

// Starts the agent of a project connection id that is not live.
AppResult<void> start_project_of(AppState& state, const std::string& id) {
  const std::vector<ProjectRecord> projects = VELMORAN_TRY(query_projects(*state.db));
  const auto project = std::find_if(projects.begin(), projects.end(), [&](const auto& record) {
    return project_connection_id(record) == id;
  });
  if (project == projects.end())
    return AppError::not_found(fill_placeholders(kConnectionNotFound, {id}));
  const std::shared_ptr<ProfileRuntime> profile =
      VELMORAN_TRY(lookup_profile(state, project->profile_id));
  VELMORAN_TRY(start_project_connection(profile, state.events, state.connections, *project));
  return AppResult<void>::ok();
}

// Starts the default agent of the loaded profile whose connection id is
// `id`; with no such profile nothing is started, and the lookup that follows
// answers that the agent is still starting.
AppResult<void> start_profile_of(AppState& state, const std::string& id) {
  const auto profiles = VELMORAN_TRY(all_profiles(state));
  for (const auto& profile : profiles) {
    if (default_connection_id(*profile) == id)
      return start_default_connection(profile, state.events, state.connections);
  }
  return AppResult<void>::ok();
}

bool sorts_before(const ConnectionDescriptor& left, const ConnectionDescriptor& right) {
  const bool left_embedded = left.kind == ConnectionKind::Embedded;
  const bool right_embedded = right.kind == ConnectionKind::Embedded;
  if (left_embedded != right_embedded) return left_embedded;
  // std::string compares as unsigned bytes, a prefix first.
  return left.name < right.name;
}

}  // namespace

ConnectionIdForm classify_connection_id(std::string_view id) {
  if (!id.starts_with(kLocalConnectionPrefix)) return ConnectionIdForm::Other;
  const std::string_view rest = id.substr(kLocalConnectionPrefix.size());
  return rest.find('/') == std::string_view::npos ? ConnectionIdForm::Profile
                                                  : ConnectionIdForm::Project;
}

AppResult<std::optional<std::string>> get_active_server_id(const AppState& state) {
  auto guard = VELMORAN_TRY(state.active_server_id.read());
  return *guard;
}

AppResult<std::shared_ptr<AgentConnection>> live_connection_or_default(
    const AppState& state, const std::optional<std::string>& id) {
  const std::string chosen = id.has_value() ? *id : VELMORAN_TRY(selection_connection_id(state));
  if (auto connection = get_connection(state.connections, chosen)) return connection;
  if (classify_connection_id(chosen) != ConnectionIdForm::Other)
    return AppError::starting(std::string(kAgentStillStarting));
  return AppError::not_found(fill_placeholders(kConnectionNotFoundOrOffline, {chosen}));
}

AppResult<std::shared_ptr<AgentConnection>> resolve_connection(
    AppState& state, const std::optional<std::string>& id) {
  if (!id.has_value()) return live_connection_or_default(state, id);
  const ConnectionIdForm form = classify_connection_id(*id);
  if (form == ConnectionIdForm::Other || get_connection(state.connections, *id))
    return live_connection_or_default(state, id);
  if (form == ConnectionIdForm::Project) {
    VELMORAN_TRY(start_project_of(state, *id));
  } else {
    VELMORAN_TRY(start_profile_of(state, *id));
  }
  return live_connection_or_default(state, id);
}

AppResult<void> disconnect_connection(RwLock<ConnectionRegistry>& registry, const std::string& id) {
  if (classify_connection_id(id) != ConnectionIdForm::Other)
    return AppError::invalid(std::string(kLocalConnectionNotDisconnectable));
  {
    // A broken registry lock is reported rather than read as "not there".
    const auto check = VELMORAN_TRY(registry.write());
  }
  // Released here, outside the registry's lock: a remote connection's
  // teardown joins its socket's threads.
  const std::shared_ptr<AgentConnection> removed = unregister_connection(registry, id);
  return AppResult<void>::ok();
}

std::vector<ConnectionDescriptor> list_connections(const RwLock<ConnectionRegistry>& registry) {
  std::vector<ConnectionDescriptor> descriptors;
  {
    auto guard = registry.read();
    if (!guard.has_value()) return descriptors;
    descriptors.reserve(guard.value()->size());
    for (const auto& [id, connection] : *guard.value())
      descriptors.push_back(connection->descriptor());
  }
  sort_connection_descriptors(descriptors);
  return descriptors;
}

void sort_connection_descriptors(std::vector<ConnectionDescriptor>& descriptors) {
  std::stable_sort(descriptors.begin(), descriptors.end(), sorts_before);
}

AppResult<std::string> get_connection_work_dir(AppState& state,
                                               const std::optional<std::string>& id) {
  const std::shared_ptr<AgentConnection> connection = VELMORAN_TRY(resolve_connection(state, id));
  return app_result_from_engine(connection->work_dir());
}

}  // namespace velmoran::app
