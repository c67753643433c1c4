// The bodies of the commands that resolve a connection (starting its agent
// when needed) and answer from it: its work folder and its catalogues.
#include "app_data.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Every command here except the work-folder one resolves the connection first. A failed resolve
// returns its AppError, and the connection's engine result is converted with
// app_result_from_engine.
void register_connection_commands(Dispatcher& dispatcher) {
  // The work folder is answered by get_connection_work_dir from the state and id directly, with no
  // resolve in this body.
  dispatcher.handle<GetConnectionWorkDir>([](AppState& state, ConnectionArgs args) {
    return get_connection_work_dir(state, args.connection_id);
  });
  dispatcher.handle<ListModels>([](AppState& state, ConnectionArgs args) -> AppResult<ModelsDto> {
    const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
    return app_result_from_engine(connection->list_models());
  });
  // Tools, MCP statuses and skills follow the same resolve-then-ask pattern as the model list.
  dispatcher.handle<ListAvailableTools>(
      [](AppState& state, ConnectionArgs args) -> AppResult<std::vector<ToolSummaryDto>> {
        const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
        return app_result_from_engine(connection->list_tools());
      });
  dispatcher.handle<ListMcpServerStatuses>(
      [](AppState& state, ConnectionArgs args) -> AppResult<std::vector<McpStatusDto>> {
        const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
        return app_result_from_engine(connection->list_mcp_statuses());
      });
  dispatcher.handle<ListAvailableSkills>(
      [](AppState& state, ConnectionArgs args) -> AppResult<std::vector<std::string>> {
        const auto connection = VELMORAN_TRY(resolve_connection(state, args.connection_id));
        return app_result_from_engine(connection->list_skills());
      });
}

}  // namespace velmoran::app
