/*
 * Builds an AgentEngine from an EngineClient by copying its config, provider settings, tool
 * registry, MCP server summaries, paths and permission lists at call time. Building a session
 * provider and building the delegate tool are wrapped in closures that hold the client. The
 * session table is shared through an aliasing pointer, so the client stays alive as long as
 * anything holds the engine's closures or its sessions pointer.
 */
#include "velmoran/acp/engine_adapter.h"

#include <utility>

#include "velmoran/subagents/delegate_tool.h"

namespace velmoran::acp {

std::shared_ptr<const AgentEngine> agent_engine_of(std::shared_ptr<client::EngineClient> client) {
  auto engine = std::make_shared<AgentEngine>();
  engine->config = client->config();
  engine->default_settings = client->provider_settings();
  engine->default_provider = client->provider();
  auto build = runtime::session_provider_builder(
      client->provider_settings(), *client->http_clients(), llm::build_provider_client);
  // The builder borrows the client's HTTP client registry; holding the client
  // keeps it alive.
  engine->build_session_provider = [client,
                                    build = std::move(build)](const llm::ResolvedProvider& wanted) {
    return build(wanted);
  };
  engine->registry = client->tools();
  // The MCP statuses are copied once here, so later changes on the client are not reflected in
  // this engine.
  for (const auto& status : client->mcp_statuses()) {
    engine->mcp_servers.push_back(McpServerSummary{status.name, status.transport, status.command,
                                                   status.url, status.connected, status.tool_count,
                                                   status.error});
  }
  engine->paths = client->turn_paths();
  engine->work_dir = client->paths().work_dir;
  engine->max_iterations = client->provider_settings().max_iterations;
  engine->always_allowed = client->always_allowed();
  // The delegate factory is left empty when there are no subagents; the prompt turn checks for an
  // empty function before calling it.
  if (!client->subagents().empty()) {
    engine->make_delegate_tool = [client](const llm::ResolvedProvider& settings,
                                          std::shared_ptr<const llm::LlmProvider> provider)
        -> std::shared_ptr<const tools::Tool> {
      return subagents::make_delegate_tool(client->delegate_setup(), std::move(provider), settings);
    };
  }
  // This aliasing constructor points at the client's own session table but shares ownership of the
  // whole client, so the table cannot be destroyed while this pointer lives.
  engine->sessions = std::shared_ptr<runtime::SessionTable>(client, &client->sessions());
  return engine;
}

}  // namespace velmoran::acp
