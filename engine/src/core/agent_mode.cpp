/*
 * Maps agent modes to and from their names and chooses the tool executor each mode runs with.
 * Architect mode wraps the registry in a filter that allows only the tools whose traits mark them
 * read-only. Code mode uses the registry as it is, or overlays the delegate tool on it when one is
 * given.
 */
#include "velmoran/core/agent_mode.h"

#include <cassert>

#include "velmoran/tools/executors.h"

namespace velmoran::core {

std::string_view agent_mode_name(AgentMode mode) {
  switch (mode) {
    case AgentMode::Code:
      return "code";
    case AgentMode::Architect:
      return "architect";
  }
  // Reached only for a value outside the enumerators, which is then named as Code.
  return "code";
}

std::optional<AgentMode> parse_agent_mode(std::string_view name) {
  if (name == "code") return AgentMode::Code;
  if (name == "architect") return AgentMode::Architect;
  return std::nullopt;
}

std::vector<std::string> read_only_tool_names(const tools::ToolExecutor& executor) {
  std::vector<std::string> names;
  for (tools::ToolDefinition& definition : executor.definitions()) {
    // The name is moved out only after traits has been looked up with it.
    if (executor.traits(definition.name).read_only) names.push_back(std::move(definition.name));
  }
  return names;
}

std::shared_ptr<const tools::ToolExecutor> executor_for_mode(
    AgentMode mode, std::shared_ptr<const tools::ToolExecutor> registry,
    std::shared_ptr<const tools::Tool> delegate_tool) {
  assert(registry);
  switch (mode) {
    // The delegate tool is not offered in this mode; only the registry's read-only tools remain.
    case AgentMode::Architect: {
      std::vector<std::string> allowed = read_only_tool_names(*registry);
      return std::make_shared<tools::FilteredExecutor>(std::move(allowed), std::move(registry));
    }
    case AgentMode::Code:
      if (!delegate_tool) return registry;
      return std::make_shared<tools::OverlayExecutor>(std::move(registry),
                                                      std::move(delegate_tool));
  }
  return registry;
}

}  // namespace velmoran::core
