// What a running turn reports to its caller, one event at a time.
//
// The session's forwarder writes every appended message to the message log
// and turns chunks and tool-call events into updates for the client; a
// sub-agent's caller drops them all. The alternatives are in their fixed tag
// order.
//
// Threading: plain values; safe to move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "velmoran/llm/message.h"

namespace velmoran::core {

// At the start of every iteration (not for a retry after an overflow).
struct IterationStarted {
  std::uint64_t iteration = 0;  // 1 for the first model call of the turn
  friend bool operator==(const IterationStarted&, const IterationStarted&) = default;
};

// Once per tool call of a reply, in call order, before any question is asked.
struct ToolCallStarted {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};

// When a call's result is known: in completion order while tools run, in call
// order for calls left without a result by a cancellation.
struct ToolCallFinished {
  std::string id;
  std::string name;
  std::string output;
  bool is_error = false;
  friend bool operator==(const ToolCallFinished&, const ToolCallFinished&) = default;
};

struct TextChunk {
  std::string text;
  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct ThinkingChunk {
  std::string text;
  friend bool operator==(const ThinkingChunk&, const ThinkingChunk&) = default;
};

// Right after the `MessageAppended` of a reply that carried usage.
struct UsageReported {
  llm::Usage usage;
  friend bool operator==(const UsageReported&, const UsageReported&) = default;
};

// After an assembly that left out older messages, when the count is not 0
// and differs from the count last reported in this turn.
struct MessagesOmitted {
  std::size_t omitted = 0;
  friend bool operator==(const MessagesOmitted&, const MessagesOmitted&) = default;
};

// Once, when the turn ends without an error.
struct TurnFinished {
  std::string final_text;
  std::uint64_t iterations = 0;
  friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
};

// For every assistant reply and tool-result message the loop appends.
struct MessageAppended {
  llm::Message message;
  friend bool operator==(const MessageAppended&, const MessageAppended&) = default;
};

using AgentEvent =
    std::variant<IterationStarted, ToolCallStarted, ToolCallFinished, TextChunk, ThinkingChunk,
                 UsageReported, MessagesOmitted, TurnFinished, MessageAppended>;

// The alternative's name as written in code ("ToolCallStarted"), for test
// output and diagnostics.
std::string_view agent_event_name(const AgentEvent& event);

}  // namespace velmoran::core
