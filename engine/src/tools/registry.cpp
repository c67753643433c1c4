/*
 * Holds tools by the name in their own definition and routes listing, execution and trait lookups
 * by that name.
 */
#include "velmoran/tools/registry.h"

#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {

// The key comes from calling definition() once; a second tool with the same name replaces the
// first.
void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
  std::string name = tool->definition().name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools_.size());
  for (const auto& [name, tool] : tools_)
    definitions.push_back(tool->definition());
  return definitions;
}

Result<std::string> ToolRegistry::execute(std::string_view name, std::string_view arguments,
                                          const ToolContext& ctx) const {
  const auto found = tools_.find(name);
  if (found == tools_.end()) {
    // An unknown name becomes a tool execution error naming it.
    return EngineError::tool_execution(fill_placeholders(kUnknownToolText, {name}));
  }
  // Hold our own reference so the tool outlives the call whatever happens to
  // the registry's entry.
  const std::shared_ptr<const Tool> tool = found->second;
  return tool->execute(arguments, ctx);
}

ToolTraits ToolRegistry::traits(std::string_view name) const {
  const auto found = tools_.find(name);
  // Names not registered get kDefaultToolTraits instead of an error.
  if (found == tools_.end()) return kDefaultToolTraits;
  return found->second->traits();
}

}  // namespace velmoran::tools
