/*
 * Builds the message list sent to the model: an optional system message from identity and skills,
 * then the conversation with unanswered tool calls filled in, with its oldest turns dropped when a
 * byte budget is exceeded. Sizes are byte estimates, not token counts. new_context_budget counts
 * the fixed part (system messages and serialised tool definitions), and budget_bytes turns the
 * context window into a byte limit. assemble_context trims from the front at a user message and
 * marks the cut with a note. repaired_view is shared by assemble_context and
 * fill_interrupted_tool_results, so both see the same repaired conversation.
 */
#include "velmoran/core/context.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "velmoran/base/json.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool.h"

namespace velmoran::core {

namespace {

using llm::ContentBlock;
using llm::Message;
using llm::Role;

// An identity counts when it holds any character that is not white space, and any invalid UTF-8
// byte counts too; an empty or all-blank identity leaves the identity part out.
bool identity_counts(const std::optional<std::string>& identity) {
  if (!identity) return false;
  const std::string_view text = *identity;
  for (std::size_t index = 0; index < text.size();) {
    const Utf8Char c = decode_utf8_at(text, index);
    if (!c.valid || !is_white_space(c.scalar)) return true;
    index += c.length;
  }
  return false;
}

// Returns nullopt when there is neither a counting identity nor a skill, so an identity of only
// spaces with no skills yields no system message at all; otherwise the intro is followed by the
// identity part and then the skills part, each after a separator.
std::optional<Message> system_message(const SystemPrompt& prompt) {
  const bool has_identity = identity_counts(prompt.identity);
  if (!has_identity && prompt.skills.empty()) return std::nullopt;
  std::string text(kSystemPromptIntro);
  if (has_identity) {
    text += kPromptSeparator;
    text += tools::fill_placeholders(kIdentityPartText, {*prompt.identity});
  }
  if (!prompt.skills.empty()) {
    std::string skills;
    for (std::size_t skill_idx = 0; skill_idx < prompt.skills.size(); ++skill_idx) {
      if (skill_idx != 0) skills += kPromptSeparator;
      const LoadedSkill& skill = prompt.skills[skill_idx];
      skills += tools::fill_placeholders(kSkillText, {skill.name, skill.content});
    }
    text += kPromptSeparator;
    text += tools::fill_placeholders(kSkillsPartText, {skills});
  }
  return Message{Role::System, {llm::TextBlock{std::move(text)}}};
}

// A rough size in bytes: the lengths of a block's strings, and a fixed kImageBlockBytes for an
// image whatever its data.
std::uint64_t block_bytes(const ContentBlock& block) {
  struct Estimate {
    std::uint64_t operator()(const llm::TextBlock& b) const { return b.text.size(); }
    std::uint64_t operator()(const llm::ThinkingBlock& b) const {
      return b.thinking.size() + (b.signature ? b.signature->size() : 0);
    }
    std::uint64_t operator()(const llm::RedactedThinkingBlock& b) const { return b.data.size(); }
    std::uint64_t operator()(const llm::ImageBlock&) const { return kImageBlockBytes; }
    std::uint64_t operator()(const llm::ToolUseBlock& b) const {
      return b.id.size() + b.name.size() + b.arguments.size() +
             (b.signature ? b.signature->size() : 0);
    }
    std::uint64_t operator()(const llm::ToolResultBlock& b) const {
      return b.tool_call_id.size() + b.tool_name.size() + b.content.size();
    }
  };
  return std::visit(Estimate{}, block);
}

std::string omitted_note(std::size_t omitted) {
  return tools::fill_placeholders(kOmittedNoteText, {std::to_string(omitted)});
}

// The conversation with interrupted calls answered, as pointers into the
// original messages and into `synthetic`, so that a conversation needing no
// repair (the usual case) costs no copy. `synthetic` must outlive the result
// and never reallocate its elements, hence a deque.
std::vector<const Message*> repaired_view(std::span<const Message> conversation,
                                          std::deque<Message>& synthetic) {
  std::vector<const Message*> view;
  view.reserve(conversation.size());
  std::size_t index = 0;
  while (index < conversation.size()) {
    const Message& message = conversation[index];
    view.push_back(&message);
    ++index;
    // Only an assistant reply with tool calls can leave calls unanswered; other messages,
    // including stray tool results, pass through as they are.
    if (message.role != Role::Assistant) continue;
    std::vector<const llm::ToolUseBlock*> calls;
    for (const ContentBlock& block : message.content) {
      if (const auto* call = std::get_if<llm::ToolUseBlock>(&block)) calls.push_back(call);
    }
    if (calls.empty()) continue;

    // The run of result messages right after the reply; each counts with its
    // first result only.
    std::unordered_set<std::string_view> answered;
    while (index < conversation.size()) {
      const llm::ToolResultBlock* first_result = nullptr;
      for (const ContentBlock& block : conversation[index].content) {
        first_result = std::get_if<llm::ToolResultBlock>(&block);
        if (first_result) break;
      }
      // A message without any tool result ends the run, so results after it are not matched to
      // this reply.
      if (!first_result) break;
      answered.insert(first_result->tool_call_id);
      view.push_back(&conversation[index]);
      ++index;
    }
    // Each unanswered call gets a synthetic result marked as an error, placed after the run of
    // real results so the reply's results stay together.
    for (const llm::ToolUseBlock* call : calls) {
      if (answered.contains(call->id)) continue;
      synthetic.push_back(Message{
          Role::Tool,
          {llm::ToolResultBlock{call->id, call->name, std::string(kInterruptedToolResult), true}}});
      view.push_back(&synthetic.back());
    }
  }
  return view;
}

}  // namespace

// Truncates toward zero, so 3.9 becomes 3.
std::uint64_t saturating_byte_count(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero or NaN
  // 2^64 is exactly representable; every double below it converts exactly.
  constexpr double kTwoToThe64 = 18446744073709551616.0;
  if (value >= kTwoToThe64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::vector<Message> prepend_system_prompt(const SystemPrompt& prompt,
                                           std::span<const Message> messages) {
  std::vector<Message> result;
  std::optional<Message> system = system_message(prompt);
  result.reserve(messages.size() + (system ? 1 : 0));
  if (system) result.push_back(std::move(*system));
  result.insert(result.end(), messages.begin(), messages.end());
  return result;
}

std::uint64_t estimate_message_bytes(const Message& message) {
  // Each message costs kMessageOverheadBytes on top of its blocks, so even an empty message has a
  // size.
  std::uint64_t bytes = kMessageOverheadBytes;
  for (const ContentBlock& block : message.content)
    bytes += block_bytes(block);
  return bytes;
}

ContextBudget new_context_budget(std::optional<std::uint64_t> context_window,
                                 std::span<const Message> system_messages,
                                 std::span<const llm::ToolDefinition> definitions) {
  ContextBudget budget;
  budget.context_window = context_window;
  for (const Message& message : system_messages) {
    budget.fixed_bytes += estimate_message_bytes(message);
  }
  // Tool definitions count as their compact JSON array, so an empty list still adds the two bytes
  // of [].
  json::Json wire = json::Json::array();
  for (const llm::ToolDefinition& definition : definitions) {
    wire.push_back(tools::tool_definition_json(definition));
  }
  // The compact writer cannot fail (invalid UTF-8 is replaced), so the tool
  // part is never the 0 a failed write would count.
  budget.fixed_bytes += json::to_compact(wire).size();
  return budget;
}

std::optional<std::uint64_t> budget_bytes(const ContextBudget& budget) {
  // The limit is window × kContextWindowShare × bytes_per_token, saturated and then capped by any
  // retry budget; without a window the retry budget alone decides, and nullopt means no trimming
  // at all.
  if (budget.context_window) {
    const double product =
        static_cast<double>(*budget.context_window) * kContextWindowShare * budget.bytes_per_token;
    std::uint64_t bytes = saturating_byte_count(product);
    if (budget.retry_budget) bytes = std::min(bytes, *budget.retry_budget);
    return bytes;
  }
  return budget.retry_budget;
}

// A materialised copy of repaired_view, whose synthetic results are copied out before the deque
// holding them goes away.
std::vector<Message> fill_interrupted_tool_results(std::span<const Message> conversation) {
  std::deque<Message> synthetic;
  const std::vector<const Message*> view = repaired_view(conversation, synthetic);
  std::vector<Message> repaired;
  repaired.reserve(view.size());
  for (const Message* message : view)
    repaired.push_back(*message);
  return repaired;
}

AssembledContext assemble_context(std::span<const Message> conversation,
                                  const std::optional<SystemPrompt>& system_prompt,
                                  const ContextBudget& budget) {
  // Declared before the view so the synthetic messages it points into outlive every use of it.
  std::deque<Message> synthetic;
  const std::vector<const Message*> messages = repaired_view(conversation, synthetic);
  const std::size_t count = messages.size();

  std::vector<std::uint64_t> estimates(count);
  std::uint64_t total = budget.fixed_bytes;
  for (std::size_t index = 0; index < count; ++index) {
    estimates[index] = estimate_message_bytes(*messages[index]);
    total += estimates[index];
  }

  // Trimming only ever cuts at a user message, and never past the last one, so the current turn
  // always stays.
  std::optional<std::size_t> last_user;
  for (std::size_t index = count; index-- > 0;) {
    if (messages[index]->role == Role::User) {
      last_user = index;
      break;
    }
  }

  // The number of messages left out at the front.
  std::size_t cut = 0;
  const std::optional<std::uint64_t> limit = budget_bytes(budget);
  // Trimming needs a limit, a total above it, and a last user message that is not first, since a
  // cut at index 0 drops nothing. cut starts at last_user, so if no earlier user message fits, the
  // context is trimmed down to the current turn even if that still exceeds the limit.
  if (limit && last_user && *last_user != 0 && total > *limit) {
    cut = *last_user;
    std::uint64_t remaining = total;  // fixed bytes + estimates of messages cut..end
    // Example: fixed 100 and estimates 300 (user), 200 (assistant), 100 (user), 50 give a total of
    // 750 against a limit of 400. Candidate 1 is an assistant and is skipped; candidate 2 leaves
    // 250, and with a 30-byte note 280 fits, so cut becomes 2.
    for (std::size_t candidate = 1; candidate <= *last_user; ++candidate) {
      remaining -= estimates[candidate - 1];
      if (messages[candidate]->role != Role::User) continue;
      // The note's length grows with the count it names, so it is measured for each candidate.
      if (remaining + omitted_note(candidate).size() <= *limit) {
        cut = candidate;
        break;
      }
    }
  }

  AssembledContext assembled;
  assembled.omitted = cut;
  // True when there is no user message, or when the cut reached the last one so that only the
  // current turn is left.
  assembled.current_turn_only = !last_user || *last_user == cut;
  // Only fixed_bytes, the kept estimates and the note are summed; the system message built below
  // adds nothing to it.
  assembled.estimated_bytes = budget.fixed_bytes;

  std::vector<Message> kept;
  kept.reserve(count - cut + 1);
  if (system_prompt) {
    if (std::optional<Message> system = system_message(*system_prompt)) {
      kept.push_back(std::move(*system));
    }
  }
  const std::size_t first_kept = kept.size();
  for (std::size_t index = cut; index < count; ++index) {
    kept.push_back(*messages[index]);
    assembled.estimated_bytes += estimates[index];
  }
  // The note becomes the first block of the first kept conversation message, after any system
  // message; cut is at most last_user, which is below count, so that message exists.
  if (cut != 0) {
    std::string note = omitted_note(cut);
    assembled.estimated_bytes += note.size();
    auto& blocks = kept[first_kept].content;
    blocks.insert(blocks.begin(), llm::TextBlock{std::move(note)});
  }
  assembled.messages = std::move(kept);
  return assembled;
}

}  // namespace velmoran::core
