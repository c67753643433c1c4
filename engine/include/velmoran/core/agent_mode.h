// Which tools a session's turns are offered.
//
// "code" offers every tool of the agent, with the turn's own delegate_task
// laid over them; "architect" offers only the tools whose traits say
// read-only. The mode of a turn is fixed when the turn starts: the prompt turn
// builds the turn's executor with `executor_for_mode` and the loop never reads
// the mode itself.
//
// Threading: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/tools/tool.h"

namespace velmoran::core {

enum class AgentMode : std::uint8_t {
  Code = 0,       // every tool
  Architect = 1,  // read-only tools only
};

// "code" or "architect".
std::string_view agent_mode_name(AgentMode mode);

// The mode named exactly "code" or "architect"; nothing for any other text.
std::optional<AgentMode> parse_agent_mode(std::string_view name);

// The names of `executor`'s definitions whose traits say read-only, in
// definition order.
std::vector<std::string> read_only_tool_names(const tools::ToolExecutor& executor);

// The executor a turn of `mode` is given over the agent's `registry`:
// - architect: a `FilteredExecutor` over `registry` allowing its read-only
//   tools; a call of any other name is answered by the filter's refusal text
//   as an ordinary result (so an architect turn cannot delegate either);
// - code: an `OverlayExecutor` laying `delegate_tool` over `registry` under
//   the tool's own name, or `registry` itself when there is no delegate tool.
// `registry` must be non-null. Never fails, never blocks.
std::shared_ptr<const tools::ToolExecutor> executor_for_mode(
    AgentMode mode, std::shared_ptr<const tools::ToolExecutor> registry,
    std::shared_ptr<const tools::Tool> delegate_tool);

}  // namespace velmoran::core
