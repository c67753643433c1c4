// The engine client: one ready engine instance, made once from a set of
// options and then served as it is for its whole life.
//
// The builder turns options into an `EngineClient`: the settings after every
// override, the resolved provider settings and the provider built from them,
// the tool registry with every tool the agent offers, the started MCP servers
// with one status each, the long-term memory, the sub-agent definitions (with
// what delegate_task is made from), the always-allowed tool names, an empty
// session table and the folders the engine works in.
//
//   auto engine = VELMORAN_TRY(client::EngineClientBuilder()
//                                  .config_path(profile / "config.toml")
//                                  .work_dir(project)
//                                  .build());
//   auto tools = engine->tools();                 // the registry, as the executor
//   auto paths = engine->turn_paths();            // for runtime::prepare_turn
//
// Two modes:
// - settings mode (the default): the settings are `app_config`, else the file
//   at `config_path`, else the default settings file; the provider is
//   resolved from them for `model` (or the default provider);
// - quick-start mode, chosen by giving `provider`, `api_key` or `api_base`:
//   settings of the builder's own with that one provider and no file at all.
//   `app_config` cannot be combined with it.
//
// The build, in order: settings and provider settings; the builder's MCP
// servers and skills; the work folder (made canonical, must be a folder);
// allow_shell and always_allowed_tools; the settings file path and the data
// folder D (its "history" and "skills" folders are created); the provider;
// then the registry, in which a later tool of a name replaces an earlier one:
// execute_command (only with allow_shell), read_file, write_file, edit_file,
// list_dir, search, web_fetch; the tools of every MCP server that started
// (all started at once, 60 s each, server by server in name order); the
// builder's extra tools; the memory tools remember, search_memory,
// edit_memory, forget; and last delegate_task, made from a copy of the
// registry as it stood before it, so a sub-agent never sees delegate_task.
// A failed build releases everything it had made (MCP servers included) and
// returns the first error; an MCP server that does not start is no failure,
// only a status with its error text.
//
// Threading: the builder is a plain value used on one thread. The client is
// shared (`std::shared_ptr<EngineClient>`) by everything that serves it and
// is never changed as a whole: every accessor is const and may be called from
// any thread. The parts that change carry their own locks: the session table,
// the HTTP client registry and the memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/core/permission.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/mcp/startup.h"
#include "velmoran/mcp/tool_handler.h"
#include "velmoran/rag/long_term_memory.h"
#include "velmoran/runtime/session_table.h"
#include "velmoran/runtime/turn_preparation.h"
#include "velmoran/subagents/definition.h"
#include "velmoran/subagents/delegate_tool.h"
#include "velmoran/tools/registry.h"
#include "velmoran/tools/tool.h"

namespace velmoran::client {

// Fixed texts of the build's failures.
inline constexpr std::string_view kAppConfigWithQuickStart =
    "app_config can't be combined with provider, api_key or api_base; set them on the config's "
    "provider entry";
// The work folder as given, then one of the three reasons below.
inline constexpr std::string_view kWorkDirText = "work_dir '{}' {}";
// The system's error.
inline constexpr std::string_view kWorkDirRelativeNoCwd =
    "is relative, and the current directory is unknown: {}";
// The system's error.
inline constexpr std::string_view kWorkDirInaccessible = "is inaccessible: {}";
inline constexpr std::string_view kWorkDirNotADirectory = "is not a directory";
inline constexpr std::string_view kEmptyPathNotAbsolute = "cannot make an empty path absolute";
// The system's error.
inline constexpr std::string_view kNoCurrentDirForTools =
    "failed to determine current directory for work_dir: {}";

// Quick-start defaults by provider name (compared exactly); any other name
// gets the OpenAI ones.
inline constexpr std::string_view kQuickStartProviderName = "openai";
inline constexpr std::string_view kOpenAiDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4o";
inline constexpr std::string_view kAnthropicDefaultBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-6";
inline constexpr std::string_view kGeminiDefaultBase =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-3.8-flash";
inline constexpr std::uint64_t kQuickStartTimeoutSecs = 120;
inline constexpr std::uint64_t kQuickStartMaxIterations = 10;

// How long one MCP server may take to start.
inline constexpr std::uint64_t kMcpStartTimeoutSecs = 60;

// The data folder's layout.
inline constexpr std::string_view kHistoryDirName = "history";
inline constexpr std::string_view kSkillsDirName = "skills";
inline constexpr std::string_view kIdentityFileName = "system.md";
inline constexpr std::string_view kAgentsDirName = "agents";

// One configured MCP server after the build's start of it: transport
// "stdio", "http" or "unknown", whether it connected, its tool count and its
// start error's display text.
using McpServerStatus = mcp::McpServerStatus;

// The folders and files the engine works with, fixed by the build.
struct EnginePaths {
  // The settings file: `config_path` made absolute, else the default one.
  std::filesystem::path settings_file;
  std::filesystem::path data_dir;
  std::filesystem::path history_dir;    // data_dir / "history", created
  std::filesystem::path skills_dir;     // data_dir / "skills", created
  std::filesystem::path identity_file;  // data_dir / "system.md", read every turn
  // The folder the tools work in: the settings' canonical work_dir, else the
  // process's current folder at build time.
  std::filesystem::path work_dir;
  // The settings' default_skills after the override.
  std::vector<std::string> default_skills;
};

class EngineClient;

// The options of one build. Every option is optional; an option not given
// changes nothing. Setters may be chained; `build` consumes the options.
class EngineClientBuilder {
 public:
  // The settings file read when `app_config` is not given; made absolute, its
  // folder is the data folder unless `data_dir` or the setting data_dir says
  // otherwise. Default: the per-user "config.toml" (~/.velmoran).
  EngineClientBuilder& config_path(std::filesystem::path path);
  // Settings the caller has already read, used as they are instead of a file.
  // Default: read from `config_path`. Refused in quick-start mode.
  EngineClientBuilder& app_config(config::Config config);
  // Quick start: the one provider's name. Default "openai" (in quick start).
  EngineClientBuilder& provider(std::string name);
  // Quick start: that provider's API key. Default: none (the empty key; the
  // environment is not consulted).
  EngineClientBuilder& api_key(std::string key);
  // Quick start: that provider's base URL. Default: the provider's public API.
  EngineClientBuilder& api_base(std::string url);
  // Quick start: the model (default: the provider's default model). Settings
  // mode: the model whose provider is resolved (default: the default
  // provider with its default model).
  EngineClientBuilder& model(std::string model);
  // The agent loop's iteration limit. Default: the setting max_iterations
  // (10 in quick start).
  EngineClientBuilder& max_iterations(std::uint64_t limit);
  // The provider's HTTP time-out in seconds. Default: the provider's
  // timeout_secs (120 in quick start). In settings mode only the resolved
  // settings change, not the provider entry of the settings.
  EngineClientBuilder& timeout_secs(std::uint64_t seconds);
  // The provider's context window in tokens. Default: the provider's.
  EngineClientBuilder& context_window(std::uint64_t tokens);
  // The provider's output token limit. Default: the provider's.
  EngineClientBuilder& max_tokens(std::uint32_t tokens);
  // The provider's reasoning effort. Default: the provider's ("default" in
  // quick start). In settings mode it also replaces the effort of the
  // provider's entry in the settings.
  EngineClientBuilder& effort(config::Effort effort);
  // The folder the tools work in; must exist and be a folder, and is made
  // canonical. Default: the setting work_dir, else none (the tools then work
  // in the process's current folder).
  EngineClientBuilder& work_dir(std::filesystem::path path);
  // The engine's data folder. Default: the setting data_dir, else the
  // settings file's folder.
  EngineClientBuilder& data_dir(std::filesystem::path path);
  // Replaces the setting allow_shell. Default: the setting (false in quick
  // start).
  EngineClientBuilder& allow_shell(bool allow);
  // Replaces the setting always_allowed_tools, an empty list included.
  // Default: the setting.
  EngineClientBuilder& always_allowed_tools(std::vector<std::string> names);
  // Replaces the setting default_skills when not empty. Default: empty.
  EngineClientBuilder& skills(std::vector<std::string> names);
  // Added to the configured MCP servers; an entry of the same name replaces
  // the configured one. Default: none.
  EngineClientBuilder& mcp_servers(std::map<std::string, config::McpServerConfig> servers);
  // Extra tools, registered after the MCP tools in this order. Default: none.
  EngineClientBuilder& tools(std::vector<std::shared_ptr<const tools::Tool>> extra);
  // An opened memory used instead of opening the configured one. Default:
  // `rag::open_long_term_memory` of the settings and the data folder.
  EngineClientBuilder& memory(std::shared_ptr<rag::LongTermMemory> memory);

  // `build_engine_client(std::move(*this))`; the builder is left empty.
  Result<std::shared_ptr<EngineClient>> build();

 private:
  friend Result<std::shared_ptr<EngineClient>> build_engine_client(EngineClientBuilder builder);

  std::optional<std::filesystem::path> config_path_;
  std::optional<config::Config> app_config_;
  std::optional<std::string> provider_;
  std::optional<std::string> api_key_;
  std::optional<std::string> api_base_;
  std::optional<std::string> model_;
  std::optional<std::uint64_t> max_iterations_;
  std::optional<std::uint64_t> timeout_secs_;
  std::optional<std::uint64_t> context_window_;
  std::optional<std::uint32_t> max_tokens_;
  std::optional<config::Effort> effort_;
  std::optional<std::filesystem::path> work_dir_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<bool> allow_shell_;
  std::optional<std::vector<std::string>> always_allowed_tools_;
  std::vector<std::string> skills_;
  std::map<std::string, config::McpServerConfig> mcp_servers_;
  std::vector<std::shared_ptr<const tools::Tool>> tools_;
  std::shared_ptr<rag::LongTermMemory> memory_;
};

// Builds an engine (see the top of this file). Blocks the calling thread
// until the build is done, the MCP servers' starts included (at most 60 s
// each, all at once). Errors: `Config` kAppConfigWithQuickStart; the settings
// reader's errors (`Config`, `Io`, `Toml`); the provider resolution's and
// validation's `Config` errors; `Config` kWorkDirText with one of its three
// reasons; `Io` kEmptyPathNotAbsolute; `Config` "Could not determine home
// directory"; `Io` when the history or skills folder cannot be created;
// `Internal` "failed to build HTTP client: {}"; `Config`
// kNoCurrentDirForTools; the memory's errors; `Io` when the "agents" folder
// cannot be listed.
Result<std::shared_ptr<EngineClient>> build_engine_client(EngineClientBuilder builder);

// The names of the skills in `skills_dir`, sorted by their UTF-8 bytes: every
// entry whose extension (after the last dot; a name whose only dot leads has
// none) is exactly "md" and whose name without it is UTF-8 and passes
// `store::validate_skill_name`; anything else is left out. Entries are not
// opened, and their kind is not looked at. Errors: `Io` when the folder
// cannot be listed (a missing one included) or an entry cannot be read.
// Blocking.
Result<std::vector<std::string>> list_skill_names(const std::filesystem::path& skills_dir);

// The built engine. See the top of this file for its threading.
class EngineClient {
 public:
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;
  ~EngineClient();

  // The settings after every override, the canonical work_dir included.
  const config::Config& config() const { return config_; }
  // The agent's default model settings, overrides included.
  const llm::ResolvedProvider& provider_settings() const { return provider_settings_; }
  // The default provider, wrapped in the retrying provider.
  const std::shared_ptr<const llm::LlmProvider>& provider() const { return provider_; }
  // The HTTP clients of every provider of this engine, one per time-out.
  const std::shared_ptr<llm::HttpClientRegistry>& http_clients() const { return http_clients_; }
  // The registry of every tool, delegate_task last; the engine's executor.
  const std::shared_ptr<const tools::ToolRegistry>& tools() const { return tools_; }
  // One status per configured MCP server, in name order.
  const std::vector<McpServerStatus>& mcp_statuses() const { return mcp_statuses_; }
  const std::shared_ptr<rag::LongTermMemory>& memory() const { return memory_; }
  // The configured sub-agents, sorted by name.
  const std::vector<subagents::SubagentDefinition>& subagents() const {
    return delegate_setup_.subagents;
  }
  // What every delegate_task of this engine is made from; the ACP server
  // passes it to `subagents::make_delegate_tool` for each code-mode turn.
  const subagents::DelegateSetup& delegate_setup() const { return delegate_setup_; }
  // The setting always_allowed_tools after the override, for the permission
  // policy of every turn.
  const std::shared_ptr<const core::AlwaysAllowedTools>& always_allowed() const {
    return always_allowed_;
  }
  // The live sessions; changed under its own lock, so reachable from const.
  runtime::SessionTable& sessions() const { return *sessions_; }
  const EnginePaths& paths() const { return paths_; }
  // What `runtime::prepare_turn` needs of this engine.
  runtime::TurnPaths turn_paths() const;

 private:
  friend Result<std::shared_ptr<EngineClient>> build_engine_client(EngineClientBuilder builder);
  EngineClient() = default;

  // The tools of the servers that started; each holds its server's client,
  // so the running connections live exactly as long as the engine and the
  // registries that share these tools.
  std::vector<std::shared_ptr<mcp::McpToolHandler>> mcp_tools_;
  config::Config config_;
  llm::ResolvedProvider provider_settings_;
  std::shared_ptr<const llm::LlmProvider> provider_;
  std::shared_ptr<llm::HttpClientRegistry> http_clients_;
  std::shared_ptr<const tools::ToolRegistry> tools_;
  std::vector<McpServerStatus> mcp_statuses_;
  std::shared_ptr<rag::LongTermMemory> memory_;
  subagents::DelegateSetup delegate_setup_;
  std::shared_ptr<const core::AlwaysAllowedTools> always_allowed_;
  std::unique_ptr<runtime::SessionTable> sessions_;
  EnginePaths paths_;
};

}  // namespace velmoran::client
