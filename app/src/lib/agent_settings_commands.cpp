// The bodies of the agent settings commands: skills and sub-agents, MCP
// servers, and agent restarts. Each finds its profile, then hands over to the
// commands module.
#include "app_data.h"
#include "velmoran/app/commands/agent_files.h"
#include "velmoran/app/commands/agent_restarts.h"
#include "velmoran/app/commands/files.h"
#include "velmoran/app/commands/mcp_servers.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

namespace {

// Resolves the given profile id, or the active profile when none is given, and joins `folder`
// under that profile's directory. A failed lookup returns its error before any path is built.
AppResult<std::filesystem::path> profile_folder(const AppState& state,
                                                const std::optional<std::string>& profile_id,
                                                std::string_view folder) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  return profile->dir / folder;
}

// Sub-agent and skill files are read, saved and deleted as markdown files in the profile's agents
// or skills folder. Listing sub-agents takes the profile directory itself.
void register_agent_file_commands(Dispatcher& dispatcher) {
  dispatcher.handle<ListSubagents>(
      [](AppState& state, ProfileArgs args) -> AppResult<std::vector<SubagentDto>> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        return list_subagents(profile->dir);
      });
  dispatcher.handle<GetSubagentContent>(
      [](AppState& state, ProfileNameArgs args) -> AppResult<std::string> {
        const auto folder = VELMORAN_TRY(profile_folder(state, args.profile_id, kAgentsFolder));
        return read_markdown_file(folder, args.name);
      });
  dispatcher.handle<SaveSubagentContent>(
      [](AppState& state, ProfileNameContentArgs args) -> AppResult<Nothing> {
        const auto folder = VELMORAN_TRY(profile_folder(state, args.profile_id, kAgentsFolder));
        // nothing_or_error turns the module's result into the command's empty answer or its error.
        return nothing_or_error(save_markdown_file(folder, args.name, args.content));
      });
  dispatcher.handle<DeleteSubagent>(
      [](AppState& state, ProfileNameArgs args) -> AppResult<Nothing> {
        const auto folder = VELMORAN_TRY(profile_folder(state, args.profile_id, kAgentsFolder));
        return nothing_or_error(delete_markdown_file(folder, args.name));
      });
  dispatcher.handle<GetSkillContent>(
      [](AppState& state, ProfileNameArgs args) -> AppResult<std::string> {
        const auto folder = VELMORAN_TRY(profile_folder(state, args.profile_id, kSkillsFolder));
        return read_markdown_file(folder, args.name);
      });
  dispatcher.handle<SaveSkillContent>(
      [](AppState& state, ProfileNameContentArgs args) -> AppResult<Nothing> {
        const auto folder = VELMORAN_TRY(profile_folder(state, args.profile_id, kSkillsFolder));
        return nothing_or_error(save_markdown_file(folder, args.name, args.content));
      });
  // Unlike the other skill commands, deletion goes through delete_skill with the connection set
  // and the whole profile, not just a folder. The token is made here and is held by nobody else,
  // so nothing outside can cancel it.
  dispatcher.handle<DeleteSkill>([](AppState& state, ProfileNameArgs args) -> AppResult<Nothing> {
    const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
    return nothing_or_error(
        delete_skill(state.connections, *profile, args.name, CancellationToken()));
  });
}

void register_mcp_server_commands(Dispatcher& dispatcher) {
  dispatcher.handle<GetMcpServer>(
      [](AppState& state, ProfileNameArgs args) -> AppResult<McpServerDto> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        return get_mcp_server(profile->dir, args.name);
      });
  // original_name is passed to save_mcp_server alongside the checked entry.
  dispatcher.handle<SaveMcpServer>([](AppState& state,
                                      SaveMcpServer::Args args) -> AppResult<Nothing> {
    // The input is checked before the profile is looked up: a refused server
    // touches no file.
    McpServerEntry entry = VELMORAN_TRY(mcp_server_entry(args.name, args.input));
    const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
    return nothing_or_error(save_mcp_server(profile->dir, std::move(entry), args.original_name));
  });
  dispatcher.handle<DeleteMcpServer>(
      [](AppState& state, ProfileNameArgs args) -> AppResult<Nothing> {
        const auto profile = VELMORAN_TRY(profile_or_active(state, args.profile_id));
        return nothing_or_error(delete_mcp_server(profile->dir, args.name));
      });
}

// Restart and restart-all each get a fresh token that only this call holds. Start takes no token
// at all.
void register_restart_commands(Dispatcher& dispatcher) {
  // Nothing cancels a restart once asked for: the page waits for its answer.
  dispatcher.handle<RestartAgent>([](AppState& state, ProfileArgs args) -> AppResult<Nothing> {
    return nothing_or_error(restart_agent(state, args.profile_id, CancellationToken()));
  });
  dispatcher.handle<StartAgent>([](AppState& state, StartAgent::Args args) -> AppResult<Nothing> {
    return nothing_or_error(start_agent(state, args.profile_id));
  });
  dispatcher.handle<RestartAllAgents>([](AppState& state, NoArgs) -> AppResult<Nothing> {
    return nothing_or_error(restart_all_agents(state, CancellationToken()));
  });
}

}  // namespace

// Registers the three groups in turn: agent files, MCP servers, restarts.
void register_agent_settings_commands(Dispatcher& dispatcher) {
  register_agent_file_commands(dispatcher);
  register_mcp_server_commands(dispatcher);
  register_restart_commands(dispatcher);
}

}  // namespace velmoran::app
