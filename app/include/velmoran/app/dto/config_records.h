// The records of the settings views: an agent's general engine settings, the
// providers all agents share, the catalogue of well-known providers and an
// agent's MCP servers.
//
// Written records (`AppConfigDto`, `ProviderDto`, `KnownProviderDto`,
// `McpServerDto`) carry every key in declaration order, an absent value as
// null. Argument records (`GeneralSettingsInput`, `ProviderInput`,
// `McpServerInput`) are read from a command's arguments: a missing required
// key fails the call before the command runs ("missing field `clearApiKey`");
// an optional key may be missing or null; a repeated key is refused.
// `McpServerInput` requires nothing: its lists and maps are empty when left
// out. What the commands then check of the values is theirs.
//
// Threading: plain values and a pure function; any thread; nothing blocks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmoran/app/dto/session_records.h"
#include "velmoran/app/dto/wire.h"
#include "velmoran/config/config.h"

namespace velmoran::app {

// The wire protocol a provider speaks, with the engine's provider kind's
// wire names.
enum class ProviderKindName : std::uint8_t { OpenAi, Anthropic, Gemini, OpenAiCompatible };

// The general engine settings of one agent, from its settings file.
struct AppConfigDto {
  std::string default_provider;
  std::uint64_t max_iterations = 0;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::vector<std::string> default_skills;
  friend bool operator==(const AppConfigDto&, const AppConfigDto&) = default;
};

// The settings `save_general_settings` writes back: an `AppConfigDto` the
// front end changed, every key required.
struct GeneralSettingsInput {
  std::string default_provider;
  std::uint64_t max_iterations = 0;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::vector<std::string> default_skills;
  friend bool operator==(const GeneralSettingsInput&, const GeneralSettingsInput&) = default;
};

// One entry of the shared providers file; its key is never sent.
struct ProviderDto {
  std::string name;
  ProviderKindName kind = ProviderKindName::OpenAiCompatible;  // always resolved
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  bool has_api_key = false;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  bool replay_thinking = false;
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const ProviderDto&, const ProviderDto&) = default;
};

// A provider entry as `save_provider` receives it (its name is a separate
// argument).
struct ProviderInput {
  std::optional<ProviderKindName> kind;  // none: the entry keeps its own
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  std::optional<std::string> api_key;  // none or blank: the stored key stays
  bool clear_api_key = false;          // wins over `api_key`
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  bool replay_thinking = false;
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const ProviderInput&, const ProviderInput&) = default;
};

// One card of the catalogue of well-known providers.
struct KnownProviderDto {
  std::string name;
  std::string display_name;
  std::string description;
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;  // none for a provider that needs no key
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const KnownProviderDto&, const KnownProviderDto&) = default;
};

// One MCP server entry of an agent's settings file.
struct McpServerDto {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  friend bool operator==(const McpServerDto&, const McpServerDto&) = default;
};

// An MCP server entry as `save_mcp_server` receives it (its name and former
// name are separate arguments). Every key may be left out.
struct McpServerInput {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  friend bool operator==(const McpServerInput&, const McpServerInput&) = default;
};

// The catalogue of well-known providers in card order, one card per entry of
// the engine's catalogue (`config::kKnownProviders`), which also seeds the
// shared providers file, so the cards and the file always agree. Cannot fail.
std::vector<KnownProviderDto> known_provider_dtos();

// The engine's effort level as the front end names it, and back.
EffortLevel effort_level_of(config::Effort effort);
config::Effort config_effort_of(EffortLevel effort);

// The engine's provider kind as the front end names it, and back.
ProviderKindName provider_kind_name_of(config::ProviderKind kind);
config::ProviderKind config_provider_kind_of(ProviderKindName kind);

// Every record and enumeration above, for the tests that cover them all.
using ConfigRecords = std::tuple<AppConfigDto, GeneralSettingsInput, ProviderKindName, ProviderDto,
                                 ProviderInput, KnownProviderDto, McpServerDto, McpServerInput>;

}  // namespace velmoran::app

namespace velmoran::app::wire {

inline constexpr std::string_view kConfigModule = "commands::config";

template <>
struct Describe<ProviderKindName> {
  static constexpr auto kType = enumeration<ProviderKindName>(
      "ProviderKindName", kConfigModule, "The wire protocol a provider speaks.", Rename::SnakeCase,
      variant("OpenAi", "openai", "OpenAI Chat Completions"),
      variant("Anthropic", "anthropic", "Anthropic Messages"),
      variant("Gemini", "gemini", "Google Gemini"),
      variant("OpenAiCompatible", "openai_compatible", "an OpenAI-compatible server"));
};

namespace detail {
// The five general settings, shared by the record read from the settings file
// and the record sent back to save it.
inline constexpr std::string_view kDefaultProviderDoc =
    "name of the provider (an entry of the shared providers file) that new sessions use";
inline constexpr std::string_view kMaxIterationsDoc =
    "iteration limit of one turn of the agent loop";
inline constexpr std::string_view kAllowShellDoc =
    "whether the agent may run shell commands (the execute_command tool)";
inline constexpr std::string_view kAlwaysAllowedToolsDoc =
    "tool names that run without asking the user";
inline constexpr std::string_view kDefaultSkillsDoc =
    "skill names merged into the skills of every turn";
}  // namespace detail

template <>
struct Describe<AppConfigDto> {
  static constexpr auto kType = record<AppConfigDto>(
      "AppConfigDto", kConfigModule,
      "The engine settings of one agent, read from that agent's settings file.",
      field("defaultProvider", &AppConfigDto::default_provider, detail::kDefaultProviderDoc),
      field("maxIterations", &AppConfigDto::max_iterations, detail::kMaxIterationsDoc),
      field("allowShell", &AppConfigDto::allow_shell, detail::kAllowShellDoc),
      field("alwaysAllowedTools", &AppConfigDto::always_allowed_tools,
            detail::kAlwaysAllowedToolsDoc),
      field("defaultSkills", &AppConfigDto::default_skills, detail::kDefaultSkillsDoc));
};

template <>
struct Describe<GeneralSettingsInput> {
  static constexpr auto kType = record<GeneralSettingsInput>(
      "GeneralSettingsInput", kConfigModule,
      "An agent's general settings as the settings view saves them.",
      field("defaultProvider", &GeneralSettingsInput::default_provider,
            detail::kDefaultProviderDoc),
      field("maxIterations", &GeneralSettingsInput::max_iterations, detail::kMaxIterationsDoc),
      field("allowShell", &GeneralSettingsInput::allow_shell, detail::kAllowShellDoc),
      field("alwaysAllowedTools", &GeneralSettingsInput::always_allowed_tools,
            detail::kAlwaysAllowedToolsDoc),
      field("defaultSkills", &GeneralSettingsInput::default_skills, detail::kDefaultSkillsDoc));
};

template <>
struct Describe<ProviderDto> {
  static constexpr auto kType = record<ProviderDto>(
      "ProviderDto", kConfigModule,
      "One entry of the shared providers file as the settings view shows it.",
      field("name", &ProviderDto::name, "the entry's name (its key in the providers file)"),
      field("kind", &ProviderDto::kind,
            "the resolved protocol: the entry's own kind, else inferred from its name"),
      field("apiBase", &ProviderDto::api_base, "base URL of the provider's API"),
      field("defaultModel", &ProviderDto::default_model, "model used when a session names none"),
      field("models", &ProviderDto::models, "the models offered for this provider"),
      field("envVar", &ProviderDto::env_var, "environment variable that holds the API key"),
      field("hasApiKey", &ProviderDto::has_api_key,
            "true when `envVar` names a variable set to a non-blank value, or the entry holds a "
            "non-blank inline key; the key itself is never sent"),
      field("timeoutSecs", &ProviderDto::timeout_secs,
            "request time-out in seconds as the entry sets it"),
      field("maxTokens", &ProviderDto::max_tokens, "output token limit as the entry sets it"),
      field("contextWindow", &ProviderDto::context_window, "the models' context window in tokens"),
      field("replayThinking", &ProviderDto::replay_thinking,
            "whether the OpenAI and OpenAI-compatible clients send the model's signed thinking "
            "back as `thinking_blocks` within a tool loop"),
      field("effort", &ProviderDto::effort, "the level sessions on this provider start at"));
};

template <>
struct Describe<ProviderInput> {
  static constexpr auto kType = record<ProviderInput>(
      "ProviderInput", kConfigModule, "A provider entry as the settings view saves it.",
      field("kind", &ProviderInput::kind,
            "present: sets the entry's protocol; absent: keeps whatever the entry has"),
      field("apiBase", &ProviderInput::api_base, "base URL"),
      field("defaultModel", &ProviderInput::default_model, "default model"),
      field("models", &ProviderInput::models, "models offered"),
      field("envVar", &ProviderInput::env_var,
            "replaces the entry's variable name; absent or blank leaves the entry without one"),
      field("apiKey", &ProviderInput::api_key,
            "a non-blank key sets or overwrites the entry's inline key; absent or blank leaves "
            "it untouched"),
      field("clearApiKey", &ProviderInput::clear_api_key,
            "true removes any inline key; it wins over `apiKey`"),
      field("timeoutSecs", &ProviderInput::timeout_secs, "request time-out in seconds"),
      field("maxTokens", &ProviderInput::max_tokens, "output token limit"),
      field("contextWindow", &ProviderInput::context_window, "context window in tokens"),
      field("replayThinking", &ProviderInput::replay_thinking,
            "whether the model's signed thinking is sent back within a tool loop"),
      field("effort", &ProviderInput::effort, "starting level of sessions on this provider"));
};

template <>
struct Describe<KnownProviderDto> {
  static constexpr auto kType = record<KnownProviderDto>(
      "KnownProviderDto", kConfigModule, "One card of the catalogue of well-known providers.",
      field("name", &KnownProviderDto::name,
            "the entry name the provider gets in the providers file"),
      field("displayName", &KnownProviderDto::display_name, "name shown on the card"),
      field("description", &KnownProviderDto::description, "one-line description"),
      field("apiBase", &KnownProviderDto::api_base, "default base URL"),
      field("defaultModel", &KnownProviderDto::default_model, "default model"),
      field("models", &KnownProviderDto::models, "models offered by default"),
      field("envVar", &KnownProviderDto::env_var,
            "the environment variable a new entry reads its key from; null for a provider that "
            "needs no key"),
      field("effort", &KnownProviderDto::effort,
            "the effort level a new provider of this kind starts at"));
};

namespace detail {
inline constexpr std::string_view kMcpCommandDoc =
    "program started as a child process and spoken to over its standard input and output";
inline constexpr std::string_view kMcpArgsDoc = "arguments of `command`";
inline constexpr std::string_view kMcpEnvDoc = "environment variables set for `command`";
inline constexpr std::string_view kMcpUrlDoc = "address of a server reached over HTTP";
inline constexpr std::string_view kMcpHeadersDoc = "HTTP headers sent to `url`";
inline constexpr std::string_view kMcpToolTimeoutDoc =
    "time limit in seconds for one tool call; null when the entry sets none";
}  // namespace detail

template <>
struct Describe<McpServerDto> {
  static constexpr auto kType = record<McpServerDto>(
      "McpServerDto", kConfigModule,
      "One entry of an agent's MCP servers as stored in its settings file.",
      field("name", &McpServerDto::name,
            "the server's name; it prefixes the names of the server's tools"),
      field("command", &McpServerDto::command, detail::kMcpCommandDoc),
      field("args", &McpServerDto::args, detail::kMcpArgsDoc),
      field("env", &McpServerDto::env, detail::kMcpEnvDoc),
      field("url", &McpServerDto::url, detail::kMcpUrlDoc),
      field("headers", &McpServerDto::headers, detail::kMcpHeadersDoc),
      field("toolTimeoutSecs", &McpServerDto::tool_timeout_secs, detail::kMcpToolTimeoutDoc));
};

template <>
struct Describe<McpServerInput> {
  static constexpr auto kType = record<McpServerInput>(
      "McpServerInput", kConfigModule, "An MCP server entry as the settings view saves it.",
      field("command", &McpServerInput::command, detail::kMcpCommandDoc),
      field("args", &McpServerInput::args, detail::kMcpArgsDoc, kDefaulted),
      field("env", &McpServerInput::env, detail::kMcpEnvDoc, kDefaulted),
      field("url", &McpServerInput::url, detail::kMcpUrlDoc),
      field("headers", &McpServerInput::headers, detail::kMcpHeadersDoc, kDefaulted),
      field("toolTimeoutSecs", &McpServerInput::tool_timeout_secs, detail::kMcpToolTimeoutDoc));
};

}  // namespace velmoran::app::wire
