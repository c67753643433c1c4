// The agent's registry of all its tools.
//
// One ordered map from tool name to tool, ordered by the names' bytes
// (upper-case letters before "_", "_" before lower-case letters, a prefix
// before the longer name). It is filled once while the engine is built and
// then shared, unchanged, by every session as a `ToolExecutor`:
//
//   auto registry = std::make_shared<ToolRegistry>();
//   registry->register_tool(std::make_shared<ReadFileTool>());
//   std::shared_ptr<const ToolExecutor> tools = std::move(registry);
//
// Threading: `register_tool` belongs to the builder, before the registry is
// shared; afterwards every operation only reads and runs from any thread
// without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/tools/tool.h"

namespace velmoran::tools {

// The registry's failure for a name it does not hold ("{}": the name as given,
// case and blanks kept), carried by `EngineError::ToolExecution`.
inline constexpr std::string_view kUnknownToolText = "Unknown tool: {}";

class ToolRegistry final : public ToolExecutor {
 public:
  // Stores `tool` under its definition's name, asking for the definition once.
  // A tool already stored under that name is released: the last registration
  // of a name wins. Not thread-safe (see the top of this file).
  void register_tool(std::shared_ptr<const Tool> tool);

  // One definition per stored tool, in name order, each asked of its tool anew.
  std::vector<ToolDefinition> definitions() const override;

  // Runs the stored tool of that exact name. Errors: `ToolExecution`
  // "Unknown tool: {}" for a name not stored; otherwise the tool's own.
  Result<std::string> execute(std::string_view name, std::string_view arguments,
                              const ToolContext& ctx) const override;

  // The stored tool's traits, or `kDefaultToolTraits` for a name not stored.
  ToolTraits traits(std::string_view name) const override;

  std::size_t size() const { return tools_.size(); }

 private:
  // std::string orders by char_traits<char>, which compares bytes as unsigned
  // values, exactly the order the definitions must come in; std::less<> lets
  // lookups take a string_view without copying the name.
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

}  // namespace velmoran::tools
