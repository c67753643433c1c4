// Context assembly: what one model call of a turn is sent.
//
// Before every model call the agent loop turns the session's whole
// conversation into the request's message list:
// - the system prompt, made from the agent's identity and the session's
//   skills, goes first (`prepend_system_prompt`);
// - every tool call that never got a result gets a synthetic one saying the
//   turn was interrupted, so the request stays well-formed;
// - when the conversation does not fit the turn's byte budget, the oldest
//   whole turns (cut only at user messages) are left out and a note at the
//   head of what remains says how many.
// Sizes are estimated in bytes from stored lengths only (an image counts 6000
// bytes whatever its size) and converted from the model's tokens with a
// bytes-per-token ratio the loop re-learns from reported usage.
//
//   ContextBudget budget = new_context_budget(window, system_messages, definitions);
//   AssembledContext sent = assemble_context(conversation, system_prompt, budget);
//
// Assembly works on copies: the stored conversation is never changed.
//
// Threading: plain values and pure functions; any thread. Nothing blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/llm/message.h"
#include "velmoran/llm/tool_definition.h"

namespace velmoran::core {

inline constexpr std::string_view kSystemPromptIntro =
    "You are a general purpose multiprovider LLM agent.";
inline constexpr std::string_view kIdentityPartText =
    "The user has given you the following identity:\n\n{}";
inline constexpr std::string_view kSkillsPartText = "These are the skills you have mastered:\n\n{}";
// One skill: its name, then its content.
inline constexpr std::string_view kSkillText = "### {}\n\n{}";
// Between the parts of the system prompt, and between skills.
inline constexpr std::string_view kPromptSeparator = "\n\n---\n\n";
// The result given to a tool call that never got one.
inline constexpr std::string_view kInterruptedToolResult =
    "No result: the turn was interrupted before this tool call finished.";
// Put in front of the first kept message when older ones were left out.
inline constexpr std::string_view kOmittedNoteText =
    "[{} earlier messages omitted to fit the context window]";

// Estimate of a message without blocks, added once for every message.
inline constexpr std::uint64_t kMessageOverheadBytes = 16;
// Estimate of an image block, whatever its size.
inline constexpr std::uint64_t kImageBlockBytes = 6000;
inline constexpr double kInitialBytesPerToken = 4.0;
// The share of the context window the conversation may fill.
inline constexpr double kContextWindowShare = 0.9;

struct LoadedSkill {
  std::string name;
  std::string content;  // the whole skill file, unchanged
};

// A turn's identity and skills.
struct SystemPrompt {
  // Counts only when it holds a character that is not Unicode white space;
  // then it is used unchanged, without trimming.
  std::optional<std::string> identity;
  // In the session's stored order.
  std::vector<LoadedSkill> skills;
};

// One per turn, owned by the agent loop.
struct ContextBudget {
  // The model's context window in tokens, when the provider settings give one.
  std::optional<std::uint64_t> context_window;
  // Bytes; set by the loop after the provider refused a request as too long.
  // It only shrinks and stays for the rest of the turn.
  std::optional<std::uint64_t> retry_budget;
  // What every request carries besides the conversation: the system message's
  // estimate plus the length of the tool definitions' compact JSON.
  std::uint64_t fixed_bytes = 0;
  double bytes_per_token = kInitialBytesPerToken;
};

struct AssembledContext {
  // Exactly what is sent: the system message, if any, then the kept messages.
  std::vector<llm::Message> messages;
  // Conversation messages left out at the front.
  std::size_t omitted = 0;
  // True when nothing older than the current user message is left to drop,
  // so a retry with a smaller budget cannot help.
  bool current_turn_only = false;
  // `fixed_bytes` plus the estimate of the kept messages (the note included).
  std::uint64_t estimated_bytes = 0;
};

// `value` converted to a byte count by truncation toward zero: negative and
// non-numeric values give 0, values beyond the largest 64-bit count give that.
std::uint64_t saturating_byte_count(double value);

// The system message (when the identity counts or there are skills) followed
// by copies of `messages`. With no messages it yields the system message alone
// or nothing, which is how the loop measures the system prompt.
std::vector<llm::Message> prepend_system_prompt(const SystemPrompt& prompt,
                                                std::span<const llm::Message> messages);

// 16 plus, per block: text, thinking (+ signature), redacted data, 6000 per
// image, tool_use id + name + arguments (+ signature), tool_result id + name +
// content; all in UTF-8 bytes.
std::uint64_t estimate_message_bytes(const llm::Message& message);

// The turn's budget record; `system_messages` is `prepend_system_prompt` over
// nothing, `definitions` the tools offered in every request of the turn.
ContextBudget new_context_budget(std::optional<std::uint64_t> context_window,
                                 std::span<const llm::Message> system_messages,
                                 std::span<const llm::ToolDefinition> definitions);

// The budget in bytes: context_window × 0.9 × bytes_per_token (capped by
// retry_budget when present), retry_budget alone without a window, or none.
std::optional<std::uint64_t> budget_bytes(const ContextBudget& budget);

// `conversation` with a synthetic error result ("No result: the turn was
// interrupted ...") for every tool call that has none: after an assistant
// message with tool calls, the following run of messages holding tool results
// is scanned (the first result of each counts), and a tool message per missing
// call, in call order, is inserted after that run.
std::vector<llm::Message> fill_interrupted_tool_results(std::span<const llm::Message> conversation);

// What to send for `conversation` under `budget` (see the top of this file).
// Never fails; a current turn that alone exceeds the budget is still returned,
// with `current_turn_only` set.
AssembledContext assemble_context(std::span<const llm::Message> conversation,
                                  const std::optional<SystemPrompt>& system_prompt,
                                  const ContextBudget& budget);

}  // namespace velmoran::core
