/*
 * Provides the tool through which a model hands a task to a sub-agent. The sub-agent is either a
 * configured definition picked by name or an inline one described by its own system prompt.
 * definition() builds the tool's JSON schema and lists the configured sub-agents. execute reads
 * the arguments, picks the definition and derives provider settings from it, then runs a separate
 * agent loop whose conversation holds only the task. Permission requests are tagged with the
 * sub-agent's name, and the result comes back as text, with a note when the turn did not complete.
 */
#include "velmoran/subagents/delegate_tool.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/core/context.h"
#include "velmoran/tools/executors.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::subagents {

namespace {

// Optional fields stay empty when the model leaves them out; only task is required.
struct DelegateArgs {
  std::string task;
  std::optional<std::string> agent;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> max_iterations;
};

Result<DelegateArgs> read_args(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "DelegateArgs",
      {"task", json::with_default("agent"), json::with_default("system_prompt"),
       json::with_default("tools"), json::with_default("model"), json::with_default("provider"),
       json::with_default("max_iterations")}));
  DelegateArgs args;
  args.task = VELMORAN_TRY(record.required<std::string>("task"));
  args.agent = VELMORAN_TRY(record.optional<std::string>("agent"));
  args.system_prompt = VELMORAN_TRY(record.optional<std::string>("system_prompt"));
  args.tools = VELMORAN_TRY(record.optional<std::vector<std::string>>("tools"));
  args.model = VELMORAN_TRY(record.optional<std::string>("model"));
  args.provider = VELMORAN_TRY(record.optional<std::string>("provider"));
  args.max_iterations = VELMORAN_TRY(record.optional<std::uint64_t>("max_iterations"));
  return args;
}

// Joins the items with ", "; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    if (item_idx > 0) text += ", ";
    text += items[item_idx];
  }
  return text;
}

json::Json typed_property(std::string_view type, std::string_view description) {
  json::Json property = json::Json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

// A sub-agent's turn reports nothing while it runs and persists nothing.
void drop_event(const core::AgentEvent&) {}

}  // namespace

// Only a completed turn returns the final text unchanged. Every other outcome wraps it in a note
// naming the sub-agent and the reason, and an iteration limit also names the cap in force. The
// return after the switch covers values outside the listed enumerators.
std::string delegate_result_text(const core::TurnResult& result, std::string_view name,
                                 std::uint64_t max_iterations) {
  const std::string& text = result.final_text;
  switch (result.outcome) {
    case core::TurnOutcome::Completed:
      return text;
    case core::TurnOutcome::IterationLimit:
      return fill_placeholders(kIterationLimitNote, {text, name, std::to_string(max_iterations)});
    case core::TurnOutcome::OutputTokenLimit:
      return fill_placeholders(kDidNotFinishNote, {text, name, kOutputTokenLimitReason});
    case core::TurnOutcome::ContentFiltered:
      return fill_placeholders(kDidNotFinishNote, {text, name, kContentFilteredReason});
    case core::TurnOutcome::EmptyReply:
      return fill_placeholders(kDidNotFinishNote, {text, name, kEmptyReplyReason});
    case core::TurnOutcome::Cancelled:
      return fill_placeholders(kDidNotFinishNote, {text, name, kCancelledReason});
  }
  return text;
}

SubagentPermissionHandler::SubagentPermissionHandler(
    std::string name, std::shared_ptr<tools::PermissionHandler> inner)
    : name_(std::move(name)), inner_(std::move(inner)) {
  assert(inner_);
}

// Works on a copy so the caller's request is left as it was; the decision is whatever the inner
// handler returns.
tools::PermissionDecision SubagentPermissionHandler::request_permission(
    const tools::PermissionRequest& request, const CancellationToken& cancel) {
  tools::PermissionRequest marked = request;
  marked.subagent = name_;
  return inner_->request_permission(marked, cancel);
}

DelegateTool::DelegateTool(llm::ResolvedProvider settings,
                           std::shared_ptr<const llm::LlmProvider> provider, DelegateSetup setup)
    : settings_(std::move(settings)), provider_(std::move(provider)), setup_(std::move(setup)) {
  assert(provider_ && setup_.executor && setup_.client_registry);
}

// When sub-agents are configured, the agent property carries their names as an enum, so the schema
// itself tells the model which names exist. With none, the description says so and agent takes any
// string. Only task is required.
tools::ToolDefinition DelegateTool::definition() const {
  std::string description(kDelegateIntroText);
  description += "\n\n";
  description += kDelegateChoiceText;
  description += "\n\n";
  description += kAvailableSubagentsHeading;
  if (setup_.subagents.empty()) {
    description += kNoSubagentsLine;
  } else {
    for (const SubagentDefinition& subagent : setup_.subagents) {
      const std::string_view shown =
          subagent.description.empty() ? kNoDescriptionText : subagent.description;
      description += fill_placeholders(kSubagentListLine, {subagent.name, shown});
    }
  }

  json::Json agent = typed_property("string", kAgentPropertyText);
  if (!setup_.subagents.empty()) {
    json::Json names = json::Json::array();
    for (const SubagentDefinition& subagent : setup_.subagents)
      names.push_back(subagent.name);
    agent["enum"] = std::move(names);
  }
  json::Json tool_names = json::Json::object();
  tool_names["type"] = "array";
  tool_names["items"] = json::Json::object({{"type", "string"}});
  tool_names["description"] = kToolsPropertyText;

  json::Json properties = json::Json::object();
  properties["agent"] = std::move(agent);
  properties["system_prompt"] = typed_property("string", kSystemPromptPropertyText);
  properties["tools"] = std::move(tool_names);
  properties["model"] = typed_property("string", kModelPropertyText);
  properties["provider"] = typed_property("string", kProviderPropertyText);
  properties["max_iterations"] = typed_property("integer", kMaxIterationsPropertyText);
  properties["task"] = typed_property("string", kTaskPropertyText);

  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"task"});
  return tools::make_tool_definition(std::string(kDelegateTaskToolName), std::move(description),
                                     std::move(parameters));
}

tools::ToolTraits DelegateTool::traits() const {
  return tools::ToolTraits{false, false, tools::ToolKind::Other};
}

Result<std::string> DelegateTool::execute(std::string_view arguments,
                                          const tools::ToolContext& ctx) const {
  DelegateArgs args = VELMORAN_TRY(tools::read_tool_arguments(arguments, read_args));

  SubagentDefinition definition;
  // Exactly one of agent and system_prompt must be given: neither is refused as missing, and both
  // are refused as conflicting.
  if (!args.agent) {
    if (!args.system_prompt) {
      return EngineError::tool_execution(std::string(kMissingSubagentText));
    }
    definition.name = std::string(kInlineSubagentName);
    definition.system_prompt = std::move(*args.system_prompt);
    definition.model = std::move(args.model);
    definition.provider = std::move(args.provider);
    definition.tools = std::move(args.tools);
    // An inline sub-agent is the calling model's own invention, so it may not
    // outlast the limit the user set for the calling agent.
    if (args.max_iterations) {
      // With a caller limit of 20, a request for 50 gives 20 and a request for 5 gives 5; with
      // none requested, the caller's limit carries over from the settings below.
      definition.max_iterations = std::min(*args.max_iterations, settings_.max_iterations);
    }
  } else if (args.system_prompt) {
    return EngineError::tool_execution(std::string(kBothSubagentKindsText));
  } else {
    // Lookup is by exact name; an unknown name is refused with the list of every configured name.
    const auto found = std::find_if(
        setup_.subagents.begin(), setup_.subagents.end(),
        [&](const SubagentDefinition& subagent) { return subagent.name == *args.agent; });
    if (found == setup_.subagents.end()) {
      std::vector<std::string> names;
      for (const SubagentDefinition& subagent : setup_.subagents)
        names.push_back(subagent.name);
      return EngineError::tool_execution(
          fill_placeholders(kUnknownSubagentText, {*args.agent, joined(names)}));
    }
    definition = *found;
  }

  // Settings start as the caller's, and only a model switches them. With a provider, the pair is
  // checked with check_model_allowed; otherwise the provider is resolved from the model alone. A
  // provider given without a model has no effect.
  llm::ResolvedProvider settings = settings_;
  if (definition.model) {
    if (definition.provider) {
      settings =
          VELMORAN_TRY(check_model_allowed(setup_.config, *definition.provider, *definition.model));
    } else {
      settings = VELMORAN_TRY(llm::resolve_provider(setup_.config, *definition.model));
    }
  }
  // A configured sub-agent's own cap is the user's choice and is not bounded
  // by the calling agent's.
  if (definition.max_iterations) settings.max_iterations = *definition.max_iterations;
  // The definition's effort wins. Otherwise the caller's effort is kept only when provider name
  // and model are unchanged, so a switch to another model keeps the effort that resolution gave
  // it.
  if (definition.effort) {
    settings.effort = *definition.effort;
  } else if (settings.name == settings_.name && settings.model == settings_.model) {
    settings.effort = settings_.effort;
  }

  // A new provider, on a shared HTTP client with the new timeout, is made only when name, model or
  // effort differ; a changed iteration cap alone keeps the caller's provider.
  std::shared_ptr<const llm::LlmProvider> provider = provider_;
  if (settings.name != settings_.name || settings.model != settings_.model ||
      settings.effort != settings_.effort) {
    auto client =
        VELMORAN_TRY(llm::shared_http_client(*setup_.client_registry, settings.timeout_secs));
    provider = llm::make_provider(settings, std::move(client));
  }

  std::shared_ptr<const tools::ToolExecutor> executor = setup_.executor;
  // With no tool list the sub-agent gets the caller's executor unchanged.
  if (definition.tools) {
    executor = std::make_shared<tools::FilteredExecutor>(*definition.tools, setup_.executor);
  }

  const std::optional<core::SystemPrompt> system_prompt =
      core::SystemPrompt{definition.system_prompt, {}};
  // The conversation starts fresh with the task as its only message; nothing of the caller's
  // history is passed on.
  std::vector<llm::Message> conversation{llm::Message::user_text(std::move(args.task))};

  // The cancel token, folders and client file system are the caller's own; only the permission
  // handler is wrapped to carry the sub-agent's name.
  tools::ToolContext sub_ctx{
      ctx.cancel_token,
      std::make_shared<SubagentPermissionHandler>(definition.name, ctx.permission_handler),
      ctx.work_dir,
      ctx.cwd,
      ctx.client_fs,
  };

  // Events go to drop_event, and an error from the loop becomes this tool's error.
  const core::TurnResult result = VELMORAN_TRY(
      core::run_agent_loop(drop_event, *provider, executor, settings.context_window,
                           settings.max_iterations, conversation, sub_ctx, system_prompt));
  // The cap named in a note is the one actually applied, which may differ from the caller's.
  return delegate_result_text(result, definition.name, settings.max_iterations);
}

// The setup is copied into the tool, so later changes to the caller's setup do not reach it.
std::shared_ptr<const DelegateTool> make_delegate_tool(
    const DelegateSetup& setup, std::shared_ptr<const llm::LlmProvider> provider,
    llm::ResolvedProvider settings) {
  return std::make_shared<DelegateTool>(std::move(settings), std::move(provider), setup);
}

}  // namespace velmoran::subagents
