// The commands of connections, servers, catalogues, sub-agents, skills,
// configuration, agents and MCP servers, in the order of the command table.
//
// An absent "connectionId" means the connection of the current selection; an
// absent "profileId" means the active profile.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/command.h"
#include "velmoran/app/dto/config_records.h"
#include "velmoran/app/dto/connection_records.h"

namespace velmoran::app {

// Argument shapes that several commands share.

struct ConnectionArgs {
  // Optional, so the commands built on these arguments accept an empty object.
  std::optional<std::string> connection_id;
};
// Shared as kArgs by every command whose Args is ConnectionArgs; its member pointer is of
// ConnectionArgs's type, so a command with its own Args struct can't reuse it.
inline constexpr auto kConnectionArgs =
    arguments(arg("connectionId", &ConnectionArgs::connection_id));

struct IdArgs {
  // Required; the server id for the server commands that take IdArgs.
  std::string id;
};
// Shared by the four server commands that act on one stored server by id.
inline constexpr auto kIdArgs = arguments(arg("id", &IdArgs::id));

struct ProfileArgs {
  // The only argument of list_subagents, get_config_path, read_config, read_config_structured and
  // restart_agent.
  std::optional<std::string> profile_id;
};
inline constexpr auto kProfileArgs = arguments(arg("profileId", &ProfileArgs::profile_id));

struct ProfileNameArgs {
  std::optional<std::string> profile_id;
  // The entry within the profile: a sub-agent or skill file's name, or an MCP server entry's name.
  std::string name;
};
// Shared by the get and delete commands of sub-agents and skills and by get_mcp_server and
// delete_mcp_server.
inline constexpr auto kProfileNameArgs =
    arguments(arg("profileId", &ProfileNameArgs::profile_id), arg("name", &ProfileNameArgs::name));

struct ProfileNameContentArgs {
  std::optional<std::string> profile_id;
  std::string name;
  std::string content;
};
// Three keys in declaration order, used by save_subagent_content and save_skill_content.
inline constexpr auto kProfileNameContentArgs = arguments(
    arg("profileId", &ProfileNameContentArgs::profile_id),
    arg("name", &ProfileNameContentArgs::name), arg("content", &ProfileNameContentArgs::content));

// --- Connections ----------------------------------------------------------------

struct ListConnections {
  // Runs on the main thread and cannot fail, so the front end gets the list without an error
  // branch.
  static constexpr CommandInfo kInfo{"list_connections", Runs::MainThread,
                                     "Every live connection."};
  using Args = NoArgs;
  // No keys: NoArgs commands read nothing from the argument object.
  static constexpr auto kArgs = arguments();
  using Result = Infallible<std::vector<ConnectionDescriptor>>;
};

struct GetConnectionWorkDir {
  // Runs as a task and may fail, unlike list_connections; the answer is the folder as text.
  static constexpr CommandInfo kInfo{
      "get_connection_work_dir", Runs::Async,
      "The folder that the connection's agent is confined to, shown in the always-visible "
      "environment panel below the prompt box."};
  using Args = ConnectionArgs;
  static constexpr auto kArgs = kConnectionArgs;
  using Result = Fallible<std::string>;
};

// --- Servers --------------------------------------------------------------------

struct ListServers {
  // Fallible although it takes no arguments, unlike list_connections.
  static constexpr CommandInfo kInfo{"list_servers", Runs::MainThread,
                                     "the remote servers, oldest first"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<std::vector<ServerDto>>;
};

struct AddServer {
  // A task, where update_server runs on the main thread: this one dials the URL before saving, so
  // a failed dial returns an error and saves nothing.
  static constexpr CommandInfo kInfo{
      "add_server", Runs::Async,
      "Connects to \"url\" first, so that an unreachable or misconfigured server is reported "
      "instead of saved, then stores it."};
  // Has no id, unlike update_server's Args, since it adds a server.
  struct Args {
    std::string name;
    std::string url;
    std::optional<std::string> auth_token;
  };
  static constexpr auto kArgs = arguments(arg("name", &Args::name), arg("url", &Args::url),
                                          arg("authToken", &Args::auth_token));
  using Result = Fallible<ServerDto>;
};

struct UpdateServer {
  static constexpr CommandInfo kInfo{"update_server", Runs::MainThread,
                                     "Saves a server's name, URL and token."};
  struct Args {
    // Which stored server to change; name, url and authToken are written over it.
    std::string id;
    std::string name;
    std::string url;
    // None keeps the stored token; an empty text clears it.
    std::optional<std::string> auth_token;
  };
  static constexpr auto kArgs =
      arguments(arg("id", &Args::id), arg("name", &Args::name), arg("url", &Args::url),
                arg("authToken", &Args::auth_token));
  using Result = Fallible<ServerDto>;
};

struct RemoveServer {
  // Unlike disconnect_server, which keeps the entry, this forgets the server as well as dropping
  // its connection.
  static constexpr CommandInfo kInfo{"remove_server", Runs::MainThread,
                                     "Forgets a server and drops its connection."};
  using Args = IdArgs;
  static constexpr auto kArgs = kIdArgs;
  using Result = Fallible<Nothing>;
};

struct ConnectServer {
  // Also reconnects a server that is already connected, by replacing its live connection.
  static constexpr CommandInfo kInfo{"connect_server", Runs::Async,
                                     "dials the server, replacing its live connection if it has "
                                     "one"};
  using Args = IdArgs;
  // Answers the server's record after the dial.
  static constexpr auto kArgs = kIdArgs;
  using Result = Fallible<ServerDto>;
};

struct DisconnectServer {
  static constexpr CommandInfo kInfo{
      "disconnect_server", Runs::MainThread,
      "drops the live connection but keeps the server, so that it can be connected again"};
  using Args = IdArgs;
  // Answers Nothing; the server stays listed for connect_server.
  static constexpr auto kArgs = kIdArgs;
  using Result = Fallible<Nothing>;
};

struct SetActiveServer {
  // Works on a disconnected server too, and answers the selected server's record.
  static constexpr CommandInfo kInfo{"set_active_server", Runs::MainThread,
                                     "Selects the server in the switcher, connected or not."};
  using Args = IdArgs;
  static constexpr auto kArgs = kIdArgs;
  using Result = Fallible<ServerDto>;
};

// --- Catalogues -----------------------------------------------------------------

struct ListModels {
  // The catalogue commands all take ConnectionArgs and run as tasks; each answers from the
  // connection's agent.
  static constexpr CommandInfo kInfo{"list_models", Runs::Async,
                                     "the models that the connection's agent offers"};
  using Args = ConnectionArgs;
  static constexpr auto kArgs = kConnectionArgs;
  using Result = Fallible<ModelsDto>;
};

struct ListAvailableSkills {
  static constexpr CommandInfo kInfo{"list_available_skills", Runs::Async,
                                     "the names of the skills available on the connection"};
  using Args = ConnectionArgs;
  static constexpr auto kArgs = kConnectionArgs;
  using Result = Fallible<std::vector<std::string>>;
};

struct ListAvailableTools {
  static constexpr CommandInfo kInfo{"list_available_tools", Runs::Async,
                                     "the tools of the connection's agent"};
  using Args = ConnectionArgs;
  static constexpr auto kArgs = kConnectionArgs;
  using Result = Fallible<std::vector<ToolSummaryDto>>;
};

struct ListMcpServerStatuses {
  // Each entry pairs an MCP server with its state on the agent.
  static constexpr CommandInfo kInfo{"list_mcp_server_statuses", Runs::Async,
                                     "the MCP servers of the connection's agent with their state"};
  using Args = ConnectionArgs;
  static constexpr auto kArgs = kConnectionArgs;
  using Result = Fallible<std::vector<McpStatusDto>>;
};

// --- Sub-agents and skills ------------------------------------------------------

struct ListSubagents {
  // The sub-agent and skill file commands below take ProfileArgs, ProfileNameArgs or
  // ProfileNameContentArgs, so each acts on one profile's files.
  static constexpr CommandInfo kInfo{"list_subagents", Runs::MainThread,
                                     "the profile's sub-agents"};
  using Args = ProfileArgs;
  static constexpr auto kArgs = kProfileArgs;
  using Result = Fallible<std::vector<SubagentDto>>;
};

struct GetSubagentContent {
  static constexpr CommandInfo kInfo{"get_subagent_content", Runs::MainThread,
                                     "the text of one sub-agent file"};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<std::string>;
};

struct SaveSubagentContent {
  // Writes the content argument as the file's text.
  static constexpr CommandInfo kInfo{"save_subagent_content", Runs::MainThread,
                                     "writes one sub-agent file"};
  using Args = ProfileNameContentArgs;
  static constexpr auto kArgs = kProfileNameContentArgs;
  using Result = Fallible<Nothing>;
};

struct DeleteSubagent {
  // Runs on the main thread, whereas delete_skill runs as a task.
  static constexpr CommandInfo kInfo{"delete_subagent", Runs::MainThread,
                                     "deletes one sub-agent file"};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<Nothing>;
};

struct GetSkillContent {
  static constexpr CommandInfo kInfo{"get_skill_content", Runs::MainThread,
                                     "the text of one skill file"};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<std::string>;
};

struct SaveSkillContent {
  static constexpr CommandInfo kInfo{"save_skill_content", Runs::MainThread,
                                     "writes one skill file"};
  using Args = ProfileNameContentArgs;
  static constexpr auto kArgs = kProfileNameContentArgs;
  using Result = Fallible<Nothing>;
};

struct DeleteSkill {
  // The one command of this sub-agent and skill section that runs as a task; the others run on the
  // main thread.
  static constexpr CommandInfo kInfo{"delete_skill", Runs::Async, "Deletes a skill file."};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<Nothing>;
};

// --- Configuration --------------------------------------------------------------

struct GetConfigPath {
  // Answers the file's path as text, not its content; read_config answers the content.
  static constexpr CommandInfo kInfo{"get_config_path", Runs::MainThread,
                                     "the path of the profile's \"config.toml\""};
  using Args = ProfileArgs;
  static constexpr auto kArgs = kProfileArgs;
  using Result = Fallible<std::string>;
};

struct ReadConfig {
  static constexpr CommandInfo kInfo{"read_config", Runs::MainThread,
                                     "the raw text of the profile's \"config.toml\""};
  using Args = ProfileArgs;
  static constexpr auto kArgs = kProfileArgs;
  using Result = Fallible<std::string>;
};

// Has its own Args since it needs content but no name, which ProfileNameContentArgs requires.
struct SaveConfig {
  static constexpr CommandInfo kInfo{"save_config", Runs::MainThread,
                                     "writes the raw text of the profile's \"config.toml\""};
  struct Args {
    std::optional<std::string> profile_id;
    std::string content;
  };
  static constexpr auto kArgs =
      arguments(arg("profileId", &Args::profile_id), arg("content", &Args::content));
  using Result = Fallible<Nothing>;
};

struct ReadConfigStructured {
  // The parsed counterpart of read_config: an AppConfigDto instead of the raw text.
  static constexpr CommandInfo kInfo{
      "read_config_structured", Runs::MainThread,
      "the profile's general settings, read from its \"config.toml\""};
  using Args = ProfileArgs;
  static constexpr auto kArgs = kProfileArgs;
  using Result = Fallible<AppConfigDto>;
};

struct ListProviders {
  // Takes no profile, since providers are application-wide; the list is sorted by name.
  static constexpr CommandInfo kInfo{"list_providers", Runs::MainThread,
                                     "the application-wide providers, sorted by name"};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Fallible<std::vector<ProviderDto>>;
};

struct SaveGeneralSettings {
  static constexpr CommandInfo kInfo{"save_general_settings", Runs::MainThread,
                                     "saves the profile's general settings"};
  struct Args {
    std::optional<std::string> profile_id;
    // The general settings to store, as a GeneralSettingsInput record from config_records.h.
    GeneralSettingsInput settings;
  };
  static constexpr auto kArgs =
      arguments(arg("profileId", &Args::profile_id), arg("settings", &Args::settings));
  using Result = Fallible<Nothing>;
};

struct SaveProvider {
  // The name keys the provider: a name already stored is replaced, a new one is added.
  static constexpr CommandInfo kInfo{"save_provider", Runs::MainThread,
                                     "adds or replaces an application-wide provider"};
  struct Args {
    std::string name;
    // The provider's settings, as a ProviderInput record.
    ProviderInput input;
  };
  static constexpr auto kArgs = arguments(arg("name", &Args::name), arg("input", &Args::input));
  using Result = Fallible<Nothing>;
};

struct DeleteProvider {
  // Fails while some agent has this provider as its default, leaving the provider in place.
  static constexpr CommandInfo kInfo{
      "delete_provider", Runs::MainThread,
      "removes an application-wide provider, unless an agent has it as its default"};
  struct Args {
    // Named "name" as in save_provider; the two share no Args struct since save_provider also
    // takes "input".
    std::string name;
  };
  static constexpr auto kArgs = arguments(arg("name", &Args::name));
  using Result = Fallible<Nothing>;
};

struct ListKnownProviders {
  // Cannot fail, unlike list_providers, which lists the stored providers.
  static constexpr CommandInfo kInfo{
      "list_known_providers", Runs::MainThread,
      "The catalogue of known providers, shown as cards in the providers tab of the settings "
      "view."};
  using Args = NoArgs;
  static constexpr auto kArgs = arguments();
  using Result = Infallible<std::vector<KnownProviderDto>>;
};

// --- Agents ---------------------------------------------------------------------

struct RestartAgent {
  // Rebuilds the profile's default client and those of its open projects; the profile's
  // "config.toml" is read again, so saved changes take effect without an application restart.
  static constexpr CommandInfo kInfo{
      "restart_agent", Runs::Async,
      "Rebuilds every running client of a profile, its default one and each open project's, "
      "from its \"config.toml\", without restarting the application."};
  using Args = ProfileArgs;
  static constexpr auto kArgs = kProfileArgs;
  using Result = Fallible<Nothing>;
};

struct StartAgent {
  // Does nothing for a running default client; it serves an inactive agent whose tools and MCP
  // servers the settings view must list.
  static constexpr CommandInfo kInfo{
      "start_agent", Runs::Async,
      "Starts a profile's default client if it is not running, so that the settings view can "
      "list an inactive agent's tools and MCP servers."};
  struct Args {
    std::string profile_id;  // required here, unlike elsewhere
  };
  // Binds "profileId" to a non-optional string, so kProfileArgs and ProfileArgs can't be reused
  // here.
  static constexpr auto kArgs = arguments(arg("profileId", &Args::profile_id));
  using Result = Fallible<Nothing>;
};

struct RestartAllAgents {
  // Runs restart_agent for each profile; the providers are shared by all profiles, so after
  // save_provider or delete_provider this is the command that restarts them all.
  static constexpr CommandInfo kInfo{
      "restart_all_agents", Runs::Async,
      "`restart_agent` for every profile, after a change to what they all share (the "
      "providers)."};
  using Args = NoArgs;
  // No arguments: every profile is restarted.
  static constexpr auto kArgs = arguments();
  using Result = Fallible<Nothing>;
};

// --- MCP servers ----------------------------------------------------------------

struct GetMcpServer {
  // Answers one entry of the profile's MCP servers, chosen by name, as an McpServerDto.
  static constexpr CommandInfo kInfo{"get_mcp_server", Runs::MainThread,
                                     "one MCP server entry of the profile's settings"};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<McpServerDto>;
};

struct SaveMcpServer {
  static constexpr CommandInfo kInfo{
      "save_mcp_server", Runs::MainThread,
      "adds a server, or replaces the entry named \"originalName\" when editing, which may also "
      "rename it"};
  // For example, editing "fs" into "files" sends name "files" and originalName "fs"; adding a new
  // "files" sends no originalName.
  struct Args {
    std::optional<std::string> profile_id;
    std::string name;
    std::optional<std::string> original_name;  // the entry's name before an edit
    // The server's settings to store under name.
    McpServerInput input;
  };
  static constexpr auto kArgs =
      arguments(arg("profileId", &Args::profile_id), arg("name", &Args::name),
                arg("originalName", &Args::original_name), arg("input", &Args::input));
  using Result = Fallible<Nothing>;
};

struct DeleteMcpServer {
  // Removes the named entry from the profile's settings; it takes the same arguments as
  // get_mcp_server.
  static constexpr CommandInfo kInfo{"delete_mcp_server", Runs::MainThread,
                                     "removes one MCP server entry"};
  using Args = ProfileNameArgs;
  static constexpr auto kArgs = kProfileNameArgs;
  using Result = Fallible<Nothing>;
};

using SettingsCommands =
    std::tuple<ListConnections, GetConnectionWorkDir, ListServers, AddServer, UpdateServer,
               RemoveServer, ConnectServer, DisconnectServer, SetActiveServer, ListModels,
               ListAvailableSkills, ListAvailableTools, ListMcpServerStatuses, ListSubagents,
               GetSubagentContent, SaveSubagentContent, DeleteSubagent, GetSkillContent,
               SaveSkillContent, DeleteSkill, GetConfigPath, ReadConfig, SaveConfig,
               ReadConfigStructured, ListProviders, SaveGeneralSettings, SaveProvider,
               DeleteProvider, ListKnownProviders, RestartAgent, StartAgent, RestartAllAgents,
               GetMcpServer, SaveMcpServer, DeleteMcpServer>;

}  // namespace velmoran::app
