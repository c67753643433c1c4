// Executors that wrap another executor for one turn: an overlay that lays one
// tool over it under the tool's own name, and a filter that exposes only a
// list of names. They nest freely.
//
// The code mode lays the turn's own delegate_task over the registry; the
// architect mode filters the registry down to its read-only tools; a sub-agent
// that names its tools filters its parent's executor.
//
// Threading: immutable after construction; every operation may be called from
// any thread, concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/tools/tool.h"

namespace velmoran::tools {

// The filter's answer to a call of a name outside its list, returned as an
// ordinary result so that the model reads it as information, not a fault.
// Placeholders: the called name, then the allowed names joined by ", ".
inline constexpr std::string_view kToolNotAvailableText =
    "Tool '{}' is not available to this agent. Available tools: {}";

class OverlayExecutor final : public ToolExecutor {
 public:
  // Both must be non-null. The overlay's name is `tool`'s definition name,
  // taken once here.
  OverlayExecutor(std::shared_ptr<const ToolExecutor> inner, std::shared_ptr<const Tool> tool);

  // The inner list with the first entry of the overlay's name replaced in
  // place by the tool's definition, or the tool's definition appended when the
  // inner list has no such entry.
  std::vector<ToolDefinition> definitions() const override;

  // The overlay tool for its name, the inner executor for any other.
  Result<std::string> execute(std::string_view name, std::string_view arguments,
                              const ToolContext& ctx) const override;
  ToolTraits traits(std::string_view name) const override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const ToolExecutor> inner_;
  std::shared_ptr<const Tool> tool_;
};

class FilteredExecutor final : public ToolExecutor {
 public:
  // `inner` must be non-null; `allowed` keeps its order and may be empty.
  FilteredExecutor(std::vector<std::string> allowed, std::shared_ptr<const ToolExecutor> inner);

  // The inner definitions whose names are allowed, in the inner order.
  std::vector<ToolDefinition> definitions() const override;

  // An allowed name goes to the inner executor, which decides alone (a
  // registry answers an allowed but absent name with its unknown-tool
  // failure). Any other name succeeds with `kToolNotAvailableText` filled in,
  // without asking the inner executor. Never fails on its own account.
  Result<std::string> execute(std::string_view name, std::string_view arguments,
                              const ToolContext& ctx) const override;

  // The inner executor's answer, even for a name outside the list.
  ToolTraits traits(std::string_view name) const override;

  const std::vector<std::string>& allowed() const { return allowed_; }

 private:
  bool is_allowed(std::string_view name) const;

  std::vector<std::string> allowed_;
  std::shared_ptr<const ToolExecutor> inner_;
};

}  // namespace velmoran::tools
