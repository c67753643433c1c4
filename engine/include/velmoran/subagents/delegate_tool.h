// delegate_task: the model hands a self-contained task to a sub-agent.
//
// The sub-agent is either a configured one (a `SubagentDefinition` of the
// "agents" folder, chosen by `agent`) or an inline one defined by the call's
// `system_prompt`. It runs one turn of its own with the agent loop: a fresh
// conversation holding only the task, its own system prompt and iteration
// limit, possibly its own model and a restricted tool set, and the calling
// turn's token, folders and client file access. Its events are dropped, so
// nothing of its turn is shown or stored; only its permission questions reach
// the user, marked with its name. The tool's result is the sub-agent's final
// text, with a note when the sub-agent did not finish normally.
//
// Two kinds of instance exist: the registry's, built once by the engine client
// builder from the agent's default model settings, and the per-turn one that
// the ACP agent server lays over the registry for every prompt turn in the
// code mode, built with `make_delegate_tool` from the session's settings:
//
//   auto tool = subagents::make_delegate_tool(engine.delegate_setup(), provider, settings);
//   auto executor = std::make_shared<tools::OverlayExecutor>(engine.tools(), tool);
//
// The executor a sub-agent works with is a copy of the registry taken before
// delegate_task itself was registered, so a sub-agent can never delegate.
//
// Threading: a `DelegateTool` never changes after it is built; `execute` may
// run on several threads at once (several delegations of one reply), each
// call on copies. `execute` blocks for the sub-agent's whole turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/subagents/definition.h"
#include "velmoran/tools/permission_handler.h"
#include "velmoran/tools/tool.h"

namespace velmoran::subagents {

inline constexpr std::string_view kDelegateTaskToolName = "delegate_task";

// The description: the introduction, two line feeds, the choice, two line
// feeds, the heading, then one list line per configured sub-agent (or the
// none line). Nothing follows the list.
inline constexpr std::string_view kDelegateIntroText =
    "Delegate a self-contained task to a specialized subagent that runs independently with its "
    "own context, persona, and (optionally) its own model or restricted tool set. The subagent "
    "CANNOT see this conversation, so `task` must be a complete, standalone brief containing "
    "every detail it needs. Only its final answer is returned to you \u2014 its intermediate "
    "steps are not visible.";
inline constexpr std::string_view kDelegateChoiceText =
    "Pick a pre-configured subagent by `agent` name, OR define an ephemeral one inline by "
    "providing `system_prompt` (with optional `tools`, `model`, `provider`, `max_iterations`). "
    "Inline subagents exist only for this one call and are not saved. Exactly one of `agent` or "
    "`system_prompt` is required.";
inline constexpr std::string_view kAvailableSubagentsHeading = "Available subagents:";
// Name, then description.
inline constexpr std::string_view kSubagentListLine = "\n- `{}`: {}";
inline constexpr std::string_view kNoDescriptionText = "(no description provided)";
inline constexpr std::string_view kNoSubagentsLine =
    "\n(none configured \u2014 define one inline via `system_prompt`)";

// The property descriptions of the argument schema.
inline constexpr std::string_view kAgentPropertyText =
    "Name of a pre-configured subagent to delegate to. Mutually exclusive with `system_prompt`.";
inline constexpr std::string_view kSystemPromptPropertyText =
    "System prompt for an ephemeral inline subagent \u2014 its persona and instructions. Mutually "
    "exclusive with `agent`.";
inline constexpr std::string_view kToolsPropertyText =
    "Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your full "
    "tool set.";
inline constexpr std::string_view kModelPropertyText =
    "Inline subagent only: run it on this model instead of yours.";
inline constexpr std::string_view kProviderPropertyText =
    "Inline subagent only: provider for `model`. Only used when `model` is also set.";
inline constexpr std::string_view kMaxIterationsPropertyText =
    "Inline subagent only: cap its agent-loop iterations.";
inline constexpr std::string_view kTaskPropertyText =
    "A complete, self-contained description of the task. Include all context the subagent needs "
    "\u2014 it cannot see your conversation history.";

// `ToolExecution` failures of a call.
inline constexpr std::string_view kMissingSubagentText =
    "Missing subagent: provide 'agent' (a pre-configured subagent) or 'system_prompt' (an inline "
    "one).";
inline constexpr std::string_view kBothSubagentKindsText =
    "Provide either 'agent' (a pre-configured subagent) or 'system_prompt' (an inline one), not "
    "both.";
// The name asked for, then the configured names joined by ", ".
inline constexpr std::string_view kUnknownSubagentText =
    "Unknown subagent '{}'. Available subagents: {}. Alternatively, define an inline subagent via "
    "'system_prompt'.";

// The name of an inline sub-agent, in its notes and permission questions.
inline constexpr std::string_view kInlineSubagentName = "inline";

// Notes appended to the sub-agent's final text when it stopped early.
// Final text, name, iteration limit.
inline constexpr std::string_view kIterationLimitNote =
    "{}\n\n[Note: subagent '{}' reached its iteration limit ({}) before finishing \u2014 this "
    "answer may be incomplete.]";
// Final text, name, reason.
inline constexpr std::string_view kDidNotFinishNote =
    "{}\n\n[Note: subagent '{}' did not finish normally: {}.]";
inline constexpr std::string_view kOutputTokenLimitReason =
    "the response was cut off at the output token limit (max_tokens)";
inline constexpr std::string_view kContentFilteredReason = "the model declined to respond";
inline constexpr std::string_view kEmptyReplyReason = "the model returned an empty response";
// A cancelled sub-agent's text is whatever it had said so far; without this
// note the calling model would take a fragment for a finished answer.
inline constexpr std::string_view kCancelledReason = "its turn was cancelled before it finished";

// The call's text for a sub-agent turn that ended with `result`: the final
// text, with the note of its outcome (none for `Completed`). `name` is the
// sub-agent's, `max_iterations` the limit it ran with. Never fails.
std::string delegate_result_text(const core::TurnResult& result, std::string_view name,
                                 std::uint64_t max_iterations);

// The model check a sub-agent's provider and model go through.
using llm::check_model_allowed;
using llm::kModelNotAllowed;

// Marks every permission question of a sub-agent with its name and passes it
// to the calling turn's handler, so the calling turn's always-allowed list and
// remembered answers apply to the sub-agent's calls too.
//
// Threading: as the inner handler; holds no state of its own.
class SubagentPermissionHandler final : public tools::PermissionHandler {
 public:
  // `inner` must be non-null.
  SubagentPermissionHandler(std::string name, std::shared_ptr<tools::PermissionHandler> inner);

  // The inner handler's answer to `request` with `subagent` set to the name.
  // Blocks as the inner handler does.
  tools::PermissionDecision request_permission(const tools::PermissionRequest& request,
                                               const CancellationToken& cancel) override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<tools::PermissionHandler> inner_;
};

// What the engine client builder prepares once for every delegate_task of the
// engine; the builder's own instance and each per-turn one are made from it.
struct DelegateSetup {
  // Sorted by name, as `load_subagent_definitions` gives them.
  std::vector<SubagentDefinition> subagents;
  // A copy of the engine's settings, read for its providers table.
  config::Config config;
  // The registry as it stood before delegate_task was registered. Non-null.
  std::shared_ptr<const tools::ToolExecutor> executor;
  // The engine's HTTP clients, one per time-out. Non-null.
  std::shared_ptr<llm::HttpClientRegistry> client_registry;
};

class DelegateTool final : public tools::Tool {
 public:
  // `settings` and `provider` are the calling agent's model settings and the
  // provider object built from them (non-null); the rest comes from `setup`,
  // whose handles must be non-null.
  DelegateTool(llm::ResolvedProvider settings, std::shared_ptr<const llm::LlmProvider> provider,
               DelegateSetup setup);

  // Name "delegate_task"; the description and the `agent` enum list the
  // configured sub-agents in their order.
  tools::ToolDefinition definition() const override;

  // Runs the sub-agent's turn and returns its text (see the top of this
  // file). Errors: `Parse` "failed to parse arguments: {}"; `ToolExecution`
  // kMissingSubagentText, kBothSubagentKindsText, kUnknownSubagentText; the
  // errors of `resolve_provider` and `check_model_allowed` unchanged; the
  // HTTP client registry's `Internal` error; the sub-agent loop's error
  // unchanged. Blocks for the sub-agent's turn; a cancelled `ctx.cancel_token`
  // ends it promptly.
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;

  // Not read-only, no per-call approval, kind other.
  tools::ToolTraits traits() const override;

  const llm::ResolvedProvider& settings() const { return settings_; }
  const std::vector<SubagentDefinition>& subagents() const { return setup_.subagents; }

 private:
  llm::ResolvedProvider settings_;
  std::shared_ptr<const llm::LlmProvider> provider_;
  DelegateSetup setup_;
};

// The per-turn instance: `setup`'s sub-agents, settings copy, executor and
// client registry with the session's `provider` and `settings`. Never fails.
std::shared_ptr<const DelegateTool> make_delegate_tool(
    const DelegateSetup& setup, std::shared_ptr<const llm::LlmProvider> provider,
    llm::ResolvedProvider settings);

}  // namespace velmoran::subagents
