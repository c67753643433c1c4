/*
 * Maps each kind of agent event to its type name as text, so events can be logged or reported by
 * name.
 */
#include "velmoran/core/agent_event.h"

namespace velmoran::core {

std::string_view agent_event_name(const AgentEvent& event) {
  // std::visit needs a call operator here for every alternative of AgentEvent. The names are
  // string literals, so the returned views never dangle.
  struct Name {
    std::string_view operator()(const IterationStarted&) const { return "IterationStarted"; }
    std::string_view operator()(const ToolCallStarted&) const { return "ToolCallStarted"; }
    std::string_view operator()(const ToolCallFinished&) const { return "ToolCallFinished"; }
    std::string_view operator()(const TextChunk&) const { return "TextChunk"; }
    std::string_view operator()(const ThinkingChunk&) const { return "ThinkingChunk"; }
    std::string_view operator()(const UsageReported&) const { return "UsageReported"; }
    std::string_view operator()(const MessagesOmitted&) const { return "MessagesOmitted"; }
    std::string_view operator()(const TurnFinished&) const { return "TurnFinished"; }
    std::string_view operator()(const MessageAppended&) const { return "MessageAppended"; }
  };
  return std::visit(Name{}, event);
}

}  // namespace velmoran::core
