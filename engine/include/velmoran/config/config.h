// The settings of one agent, as read from its TOML settings file.
//
// The records hold what the file says and nothing more: the reader checks only
// the form of each value (TOML type, integer range). An absent key takes the
// default noted at its field; optional fields stay absent. Whether a provider
// or MCP server entry is usable is checked where it is used (provider choice,
// `check_mcp_server`, `resolve_memory_settings`).
//
// Threading: plain values; a `Config` is copied into every holder, not shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmoran::config {

// The wire protocol a provider speaks.
enum class ProviderKind : std::uint8_t {
  OpenAi,            // "openai": OpenAI Chat Completions
  Anthropic,         // "anthropic": Anthropic Messages
  Gemini,            // "gemini": Gemini streamGenerateContent
  OpenAiCompatible,  // "openai_compatible": any server speaking Chat Completions
};

// How hard the model is asked to reason.
enum class Effort : std::uint8_t {
  Default,  // "default": no effort parameter is sent
  Low,      // "low"
  Medium,   // "medium"
  High,     // "high"
};

// Text forms, the only names of these values wherever they are written or read
// as text (settings files, sub-agent files, conversation metadata).
inline constexpr std::string_view kProviderKindTexts[] = {"openai", "anthropic", "gemini",
                                                          "openai_compatible"};
inline constexpr std::string_view kEffortTexts[] = {"default", "low", "medium", "high"};

std::string_view to_text(ProviderKind kind);
std::string_view to_text(Effort effort);
// Exact, case-sensitive comparison with the text forms; no aliases, no
// trimming ("OpenAI", "open_ai" and " low" give nothing).
std::optional<ProviderKind> provider_kind_from_text(std::string_view text);
std::optional<Effort> effort_from_text(std::string_view text);

// The kind a provider table without `kind` speaks, by its name: "openai",
// "anthropic" and "gemini" name themselves, every other name is
// openai_compatible (exact, case-sensitive).
ProviderKind infer_provider_kind(std::string_view provider_name);

// One [providers.<name>] table.
struct ProviderConfig {
  std::optional<ProviderKind> kind;    // absent: inferred from the name when used
  std::string api_base;                // required
  std::string default_model;           // required
  std::vector<std::string> models;     // required; may be empty
  std::optional<std::string> env_var;  // variable that holds the API key
  std::optional<std::string> api_key;  // the key itself, when env_var yields none
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  Effort effort = Effort::Default;
  std::optional<bool> replay_thinking;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// One [mcp_servers.<name>] table.
struct McpServerConfig {
  std::optional<std::string> command;                // stdio server program
  std::vector<std::string> args;                     // its arguments, in order
  std::unordered_map<std::string, std::string> env;  // its environment additions
  std::optional<std::string> url;                    // streamable-HTTP endpoint; wins over command
  std::unordered_map<std::string, std::string> headers;  // extra request headers
  std::optional<std::uint64_t> tool_timeout_secs;        // absent: 600 s when started

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// The [memory] table.
struct MemoryConfig {
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::optional<std::filesystem::path> db_path;  // kept as written
  std::uint64_t top_k = 5;                       // 0 is treated as 5 when used

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

// The [tui] table.
struct TuiConfig {
  std::optional<std::string> theme_color;

  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

// The whole settings file. Maps keyed by name are ordered by byte-wise
// comparison of the names.
struct Config {
  std::string default_provider;  // required
  std::uint64_t max_iterations = 10;
  TuiConfig tui;
  std::map<std::string, ProviderConfig> providers;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<std::string> default_skills;
  std::optional<std::filesystem::path> work_dir;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::optional<MemoryConfig> memory;
  std::optional<std::filesystem::path> data_dir;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velmoran::config
