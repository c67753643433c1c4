// What the ACP agent server reads of one engine instance.
//
// The engine client builder makes everything here once; the agent server
// only reads it, except the session table, which carries its own lock. Tests
// fill the record by hand around a loopback provider.
//
// Threading: immutable once shared (`std::shared_ptr<const AgentEngine>`);
// the session table and the HTTP client registry lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/config/config.h"
#include "velmoran/core/permission.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/runtime/session_table.h"
#include "velmoran/runtime/turn_preparation.h"
#include "velmoran/tools/tool.h"

namespace velmoran::acp {

// One configured MCP server's start-up outcome, as initialize describes it.
struct McpServerSummary {
  std::string name;
  // "stdio", "http" or "unknown".
  std::string transport;
  std::optional<std::string> command;
  std::optional<std::string> url;
  bool connected = false;
  std::size_t tool_count = 0;
  std::optional<std::string> error;
};

// Makes the delegate_task tool of one code-mode turn from the session's
// provider settings and instance; null when the engine has no sub-agents.
using DelegateToolFactory = std::function<std::shared_ptr<const tools::Tool>(
    const llm::ResolvedProvider& settings, std::shared_ptr<const llm::LlmProvider> provider)>;

struct AgentEngine {
  config::Config config;
  // The default provider's settings and its shared instance.
  llm::ResolvedProvider default_settings;
  std::shared_ptr<const llm::LlmProvider> default_provider;
  // Builds a session's own provider instance; null for the default settings.
  runtime::BuildSessionProvider build_session_provider;
  // Every tool of the agent, in name order.
  std::shared_ptr<const tools::ToolExecutor> registry;
  std::vector<McpServerSummary> mcp_servers;
  // History, skills and identity paths, and the default skills.
  runtime::TurnPaths paths;
  // The folder the tools work in.
  std::filesystem::path work_dir;
  std::uint64_t max_iterations = 10;
  std::shared_ptr<const core::AlwaysAllowedTools> always_allowed =
      std::make_shared<const core::AlwaysAllowedTools>();
  // Empty when the engine has no delegate_task.
  DelegateToolFactory make_delegate_tool;
  // Shared by every connection serving this engine.
  std::shared_ptr<runtime::SessionTable> sessions = std::make_shared<runtime::SessionTable>();
};

}  // namespace velmoran::acp
