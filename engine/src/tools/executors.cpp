/*
 * Two ToolExecutor wrappers, each holding another executor by shared pointer. OverlayExecutor puts
 * one Tool in front of the inner executor: execute and traits for that tool's name go to the tool,
 * all other names pass through, and its definition replaces the inner one of the same name or is
 * appended. FilteredExecutor narrows definitions and execution to an allow-list of names, while
 * traits pass through for any name.
 */
#include "velmoran/tools/executors.h"

#include <algorithm>
#include <cassert>

#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {

OverlayExecutor::OverlayExecutor(std::shared_ptr<const ToolExecutor> inner,
                                 std::shared_ptr<const Tool> tool)
    : inner_(std::move(inner)), tool_(std::move(tool)) {
  assert(inner_ && tool_);
  // The name is taken once from the definition here, and execute and traits compare against this
  // cached copy.
  name_ = tool_->definition().name;
}

std::vector<ToolDefinition> OverlayExecutor::definitions() const {
  std::vector<ToolDefinition> definitions = inner_->definitions();
  const auto same_name = std::find_if(definitions.begin(), definitions.end(),
                                      [&](const ToolDefinition& d) { return d.name == name_; });
  // A replaced entry keeps its position in the inner list; a new one goes last.
  if (same_name != definitions.end()) {
    *same_name = tool_->definition();
  } else {
    definitions.push_back(tool_->definition());
  }
  return definitions;
}

Result<std::string> OverlayExecutor::execute(std::string_view name, std::string_view arguments,
                                             const ToolContext& ctx) const {
  if (name == name_) return tool_->execute(arguments, ctx);
  return inner_->execute(name, arguments, ctx);
}

ToolTraits OverlayExecutor::traits(std::string_view name) const {
  if (name == name_) return tool_->traits();
  return inner_->traits(name);
}

FilteredExecutor::FilteredExecutor(std::vector<std::string> allowed,
                                   std::shared_ptr<const ToolExecutor> inner)
    : allowed_(std::move(allowed)), inner_(std::move(inner)) {
  assert(inner_);
}

bool FilteredExecutor::is_allowed(std::string_view name) const {
  // A linear search; a name listed twice is simply allowed.
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

std::vector<ToolDefinition> FilteredExecutor::definitions() const {
  std::vector<ToolDefinition> definitions = inner_->definitions();
  // Allowed names that the inner executor does not define add nothing, so this list can only
  // shrink.
  std::erase_if(definitions, [&](const ToolDefinition& d) { return !is_allowed(d.name); });
  return definitions;
}

Result<std::string> FilteredExecutor::execute(std::string_view name, std::string_view arguments,
                                              const ToolContext& ctx) const {
  if (is_allowed(name)) return inner_->execute(name, arguments, ctx);
  // A refused name does not produce an error result. The model gets kToolNotAvailableText naming
  // the tool and the allowed names joined by ", ", e.g. "read, search".
  std::string available;
  for (std::size_t name_idx = 0; name_idx < allowed_.size(); ++name_idx) {
    if (name_idx != 0) available += ", ";
    available += allowed_[name_idx];
  }
  return fill_placeholders(kToolNotAvailableText, {name, available});
}

ToolTraits FilteredExecutor::traits(std::string_view name) const {
  // Traits are not filtered, so a disallowed name still reports the inner executor's traits.
  return inner_->traits(name);
}

}  // namespace velmoran::tools
