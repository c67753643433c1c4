/*
 * Tests how a stored conversation becomes the messages sent to a model. It covers the system
 * prompt text, the per-message byte estimate, the byte budget derived from a context window and
 * assemble_context. assemble_context repairs unanswered tool calls, puts the system message first
 * and drops the oldest whole turns when the estimate exceeds the budget. Helpers build tool calls
 * and results that share a "tool_" + id naming, so the results the code inserts can be compared
 * with hand-built ones. The byte counts in later expectations are traced from the per-block rules
 * pinned in EstimateTest.
 */
#include "velmoran/core/context.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "velmoran/base/json.h"

namespace velmoran::core {
namespace {

using llm::ContentBlock;
using llm::Message;
using llm::Role;
using llm::TextBlock;
using llm::ToolResultBlock;
using llm::ToolUseBlock;

// 50 bytes long, the same length checked against kSystemPromptIntro at the end of
// SystemPromptTest.
const std::string kIntro = "You are a general purpose multiprovider LLM agent.";
// Joins the intro, the identity section and each skill in the expected prompts.
const std::string kSep = "\n\n---\n\n";

// Each call gets the name "tool_" + id and empty-object arguments, after a leading text block, so
// its message is never empty.
Message assistant_calls(std::vector<std::string> ids) {
  Message message{Role::Assistant, {TextBlock{"calling"}}};
  for (std::string& id : ids) {
    message.content.push_back(ToolUseBlock{id, "tool_" + id, "{}", std::nullopt});
  }
  return message;
}

// Matches the naming in assistant_calls, so an inserted result can equal one built here.
Message result_for(std::string id, std::string content = "ok", bool is_error = false) {
  return Message{Role::Tool, {ToolResultBlock{id, "tool_" + id, std::move(content), is_error}}};
}

// The exact error result that fill_interrupted_tool_results is expected to insert for a call with
// no answer.
Message interrupted(std::string id) {
  return result_for(id, "No result: the turn was interrupted before this tool call finished.",
                    true);
}

// Returns an empty string when the first block is not text; the message must have at least one
// block, because front() is called unchecked.
std::string first_text(const Message& message) {
  const auto* text = std::get_if<TextBlock>(&message.content.front());
  return text ? text->text : "";
}

// Blank identities, the multi-byte case included, add no system message. A non-blank identity is
// kept untrimmed. Each skill appears as "### name" and its body verbatim, front matter included.
// Only the first skill carries the skills header, and skills are split by kSep.
TEST(SystemPromptTest, PartsAndSeparators) {
  struct Case {
    const char* name;
    SystemPrompt prompt;
    std::optional<std::string> text;  // nothing: no system message
  };
  const std::vector<Case> cases = {
      {"nothing", {std::nullopt, {}}, std::nullopt},
      {"blank identity", {" \n\t \n", {}}, std::nullopt},
      {"unicode blank identity", {"\xE3\x80\x80\xC2\xA0", {}}, std::nullopt},
      {"identity kept untrimmed",
       {"  Be brief.  \n", {}},
       kIntro + kSep + "The user has given you the following identity:\n\n  Be brief.  \n"},
      {"two skills",
       {std::nullopt, {{"a", "alpha"}, {"b", "+++\nx = 1\n+++\nbeta"}}},
       kIntro + kSep + "These are the skills you have mastered:\n\n### a\n\nalpha" + kSep +
           "### b\n\n+++\nx = 1\n+++\nbeta"},
      {"identity and skill",
       {"Me.", {{"s", "S"}}},
       kIntro + kSep + "The user has given you the following identity:\n\nMe." + kSep +
           "These are the skills you have mastered:\n\n### s\n\nS"},
      {"blank identity and skill",
       {"   ", {{"s", "S"}}},
       kIntro + kSep + "These are the skills you have mastered:\n\n### s\n\nS"},
  };
  const std::vector<Message> conversation = {Message::user_text("hi"),
                                             Message::assistant({TextBlock{"hello"}})};
  // With no expected text the conversation must come back unchanged and an empty one stays empty.
  // Otherwise exactly one system message holding one text block goes in front.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto messages = prepend_system_prompt(row.prompt, conversation);
    if (!row.text) {
      EXPECT_EQ(messages, conversation);
      EXPECT_TRUE(prepend_system_prompt(row.prompt, {}).empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (Message{Role::System, {TextBlock{*row.text}}}));
    EXPECT_EQ(std::vector<Message>(messages.begin() + 1, messages.end()), conversation);
    EXPECT_EQ(prepend_system_prompt(row.prompt, {}),
              (std::vector<Message>{Message{Role::System, {TextBlock{*row.text}}}}));
  }
  EXPECT_EQ(kSystemPromptIntro.size(), 50u);
}

// Each message costs 16 bytes plus the stored lengths of its blocks. Text and thinking count UTF-8
// bytes, a signature adds its length, and an image costs a flat 6000 however large its data is
// (100000 bytes still give 16 + 6000). A tool use counts id, name and arguments; a tool result
// counts id, name and content, and its error flag adds nothing.
TEST(EstimateTest, CountsStoredLengthsOnly) {
  struct Case {
    const char* name;
    std::vector<ContentBlock> blocks;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"no blocks", {}, 16},
      {"text", {TextBlock{"hello"}}, 21},
      {"multi-byte text counts bytes", {TextBlock{"\xC3\xA9t\xC3\xA9"}}, 16 + 5},
      {"thinking", {llm::ThinkingBlock{"abc", std::nullopt}}, 19},
      {"thinking with signature", {llm::ThinkingBlock{"abc", "sig1"}}, 23},
      {"redacted", {llm::RedactedThinkingBlock{"xyz"}}, 19},
      {"image of any size", {llm::ImageBlock{std::string(100000, 'A'), "image/png"}}, 6016},
      {"tool use", {ToolUseBlock{"id1", "name", "{\"a\":1}", std::nullopt}}, 16 + 3 + 4 + 7},
      {"tool use with signature", {ToolUseBlock{"id1", "name", "{}", "s"}}, 16 + 3 + 4 + 2 + 1},
      {"tool result", {ToolResultBlock{"id1", "name", "output", true}}, 16 + 3 + 4 + 6},
      {"several blocks",
       {TextBlock{"ab"}, llm::ImageBlock{"", "image/png"}, TextBlock{"c"}},
       16 + 2 + 6000 + 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(estimate_message_bytes(Message{Role::User, row.blocks}), row.bytes);
  }
}

// Fixed bytes are the system message's estimate plus the length of the tools as serialized JSON.
// That length includes the escaping, so the description's quote costs two bytes.
TEST(ContextBudgetTest, FixedBytesAreTheSystemMessageAndTheToolsJson) {
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  const std::vector<llm::ToolDefinition> definitions = {
      llm::make_tool_definition("t", "d\"q", parameters)};
  const std::string wire =
      R"([{"type":"function","function":{"name":"t","description":"d\"q","parameters":{"type":"object"}}}])";
  const auto system = prepend_system_prompt(SystemPrompt{"x", {}}, {});
  ASSERT_EQ(system.size(), 1u);

  const ContextBudget budget = new_context_budget(1000, system, definitions);
  EXPECT_EQ(budget.fixed_bytes, estimate_message_bytes(system[0]) + wire.size());
  EXPECT_EQ(budget.context_window, std::optional<std::uint64_t>(1000));
  EXPECT_FALSE(budget.retry_budget.has_value());
  // Without an explicit ratio the budget assumes 4 bytes per token and no retry budget.
  EXPECT_EQ(budget.bytes_per_token, 4.0);

  // Even with no tools the serialized empty array costs its two bytes.
  EXPECT_EQ(new_context_budget(std::nullopt, {}, {}).fixed_bytes, 2u);  // "[]"
}

// The budget is 90% of window times ratio, truncated. For example, 1000 × 4.0 = 4000 gives 3600,
// and 7 × 1.0 × 0.9 = 6.3 gives 6. A retry budget only applies when it is smaller, stands alone
// when there is no window, and the product saturates at the largest uint64_t.
TEST(ContextBudgetTest, BudgetInBytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> retry;
    double ratio;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"window 1000 at 4.0", 1000, std::nullopt, 4.0, 3600},
      {"window 1000 at 2.5", 1000, std::nullopt, 2.5, 2250},
      {"truncated toward zero", 7, std::nullopt, 1.0, 6},
      {"smaller retry wins", 1000, 100, 4.0, 100},
      {"larger retry loses", 1000, 5000, 4.0, 3600},
      {"retry alone", std::nullopt, 77, 4.0, 77},
      {"neither", std::nullopt, std::nullopt, 4.0, std::nullopt},
      {"saturates", kMax, std::nullopt, 8.0, kMax},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ContextBudget budget;
    budget.context_window = row.window;
    budget.retry_budget = row.retry;
    budget.bytes_per_token = row.ratio;
    EXPECT_EQ(budget_bytes(budget), row.bytes);
  }
}

// Converts a double to a byte count: negatives, NaN and negative infinity give 0, fractions are
// truncated, and anything from 2^64 up clamps to the maximum.
TEST(ContextBudgetTest, SaturatingByteCount) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    double value;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"negative", -5.0, 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
      {"negative infinity", -std::numeric_limits<double>::infinity(), 0},
      {"zero", 0.0, 0},
      {"fraction truncated", 1.9, 1},
      {"largest double below 2^64", 18446744073709549568.0, 18446744073709549568ULL},
      {"2^64", 18446744073709551616.0, kMax},
      {"huge", 1e30, kMax},
      {"infinity", std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(saturating_byte_count(row.value), row.count);
  }
}

// A missing result is inserted after the results that follow the calling message. The scan reads
// only the first block of each following message and stops at a message without blocks or at the
// next assistant reply, which is then checked in turn. Missing results keep the order of the
// calls, as with a then b.
TEST(InterruptedToolResultsTest, EveryCallGetsAResult) {
  struct Case {
    const char* name;
    std::vector<Message> conversation;
    std::vector<Message> repaired;
  };
  const Message user = Message::user_text("next");
  const Message empty{Role::User, {}};
  const std::vector<Case> cases = {
      {"answered y, missing x, before the user",
       {assistant_calls({"x", "y"}), result_for("y"), user},
       {assistant_calls({"x", "y"}), result_for("y"), interrupted("x"), user}},
      {"last message calls tools",
       {user, assistant_calls({"a", "b"})},
       {user, assistant_calls({"a", "b"}), interrupted("a"), interrupted("b")}},
      {"only the first result of a message counts",
       {assistant_calls({"x", "y"}),
        Message{Role::Tool,
                {ToolResultBlock{"x", "tool_x", "ok", false},
                 ToolResultBlock{"y", "tool_y", "ok", false}}},
        user},
       {assistant_calls({"x", "y"}),
        Message{Role::Tool,
                {ToolResultBlock{"x", "tool_x", "ok", false},
                 ToolResultBlock{"y", "tool_y", "ok", false}}},
        interrupted("y"), user}},
      {"a message without blocks stops the scan",
       {assistant_calls({"x"}), empty, result_for("x")},
       {assistant_calls({"x"}), interrupted("x"), empty, result_for("x")}},
      {"next reply is walked too",
       {assistant_calls({"x"}), assistant_calls({"y"}), result_for("y")},
       {assistant_calls({"x"}), interrupted("x"), assistant_calls({"y"}), result_for("y")}},
      {"nothing missing",
       {user, assistant_calls({"x"}), result_for("x"), Message::assistant({TextBlock{"done"}})},
       {user, assistant_calls({"x"}), result_for("x"), Message::assistant({TextBlock{"done"}})}},
  };
  // The same repair must come out of assemble_context with no prompt and no budget, and the input
  // vector must be left as it was.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fill_interrupted_tool_results(row.conversation), row.repaired);
    // Assembly sends the repaired list and never touches the stored one.
    const std::vector<Message> stored = row.conversation;
    const AssembledContext assembled =
        assemble_context(row.conversation, std::nullopt, ContextBudget{});
    EXPECT_EQ(assembled.messages, row.repaired);
    EXPECT_EQ(row.conversation, stored);
  }
}

// Users at 0, 3 and 6 (the prompt); 116 bytes each but the prompt (18), and
// the fixed 2 bytes of an empty tool list: 716 bytes in all. Leaving out 3
// messages leaves 2 + 3 * 116 + 18 + 54 (the note) = 422 bytes, leaving out 6
// leaves 74.
std::vector<Message> three_user_turns() {
  const std::string body(100, 'm');
  // Turns can only be cut at user messages, here at indices 3 and 6, so each user keeps its two
  // assistant replies.
  return {Message::user_text(body),
          Message::assistant({TextBlock{body}}),
          Message::assistant({TextBlock{body}}),
          Message::user_text(body),
          Message::assistant({TextBlock{body}}),
          Message::assistant({TextBlock{body}}),
          Message::user_text("go")};
}

// A budget equal to the estimate still fits, so 716 keeps everything. At 421 the cut at 3 (422) is
// too big, so the cut moves to 6 and current_turn_only is set. At 50 even the last turn is over
// budget, yet it is kept whole.
TEST(AssembleContextTest, LeavesOutTheOldestWholeTurns) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> budget;
    std::size_t omitted;
    bool current_turn_only;
    std::uint64_t estimated_bytes;
  };
  const Case cases[] = {
      {"no budget keeps everything", std::nullopt, 0, false, 716},
      {"exactly fits", 716, 0, false, 716},
      {"one byte short cuts at 3", 715, 3, false, 422},
      {"cut at 3 preferred to 6", 422, 3, false, 422},
      {"cut at 6 when 3 is too big", 421, 6, true, 74},
      {"nothing fits: the current turn stays", 50, 6, true, 74},
  };
  const std::vector<Message> conversation = three_user_turns();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // No window and no tools leave fixed_bytes at 2, so the retry budget alone sets the byte
    // limit.
    ContextBudget budget = new_context_budget(std::nullopt, {}, {});
    budget.retry_budget = row.budget;
    const AssembledContext assembled = assemble_context(conversation, std::nullopt, budget);
    EXPECT_EQ(assembled.omitted, row.omitted);
    EXPECT_EQ(assembled.current_turn_only, row.current_turn_only);
    EXPECT_EQ(assembled.estimated_bytes, row.estimated_bytes);
    // omitted counts dropped messages, and the note is added as a new first block of the first
    // kept message, costing its text length but no extra 16.
    ASSERT_EQ(assembled.messages.size(), conversation.size() - row.omitted);
    if (row.omitted == 0) {
      EXPECT_EQ(assembled.messages, conversation);
      continue;
    }
    // The note is a block of the first kept message, which is a user message.
    Message expected_first = conversation[row.omitted];
    expected_first.content.insert(
        expected_first.content.begin(),
        TextBlock{"[" + std::to_string(row.omitted) +
                  " earlier messages omitted to fit the context window]"});
    EXPECT_EQ(assembled.messages.front(), expected_first);
    EXPECT_EQ(std::vector<Message>(assembled.messages.begin() + 1, assembled.messages.end()),
              std::vector<Message>(conversation.begin() + row.omitted + 1, conversation.end()));
  }
}

TEST(AssembleContextTest, TheWindowAndRatioSetTheBudget) {
  // 3600 bytes from a window of 1000 tokens at 4 bytes a token; the
  // conversation needs 3652, 7200 at 8 bytes a token.
  std::vector<Message> conversation = {Message::user_text(std::string(2000, 'a')),
                                       Message::assistant({TextBlock{std::string(1600, 'b')}}),
                                       Message::user_text("go")};
  ContextBudget budget = new_context_budget(1000, {}, {});
  EXPECT_EQ(budget_bytes(budget), std::optional<std::uint64_t>(3600));
  // The only later user message is at index 2, so the one possible cut drops two messages: 3652
  // exceeds 3600.
  EXPECT_EQ(assemble_context(conversation, std::nullopt, budget).omitted, 2u);
  budget.bytes_per_token = 8.0;
  // 1000 × 8 × 0.9 = 7200 covers 3652, so nothing is dropped.
  EXPECT_EQ(assemble_context(conversation, std::nullopt, budget).omitted, 0u);
}

// With the only user message at index 0 there is nowhere earlier to cut: nothing is omitted,
// everything is sent although it is over budget, and the result is flagged as the current turn
// only.
TEST(AssembleContextTest, OverBudgetWithTheOnlyUserMessageFirstKeepsEverything) {
  const std::vector<Message> conversation = {Message::user_text(std::string(500, 'a')),
                                             assistant_calls({"x"}), result_for("x")};
  ContextBudget budget;
  budget.retry_budget = 10;
  const AssembledContext assembled = assemble_context(conversation, std::nullopt, budget);
  EXPECT_EQ(assembled.omitted, 0u);
  EXPECT_TRUE(assembled.current_turn_only);
  EXPECT_EQ(assembled.messages, conversation);
}

// With no user message at all the result is still flagged as the current turn only, and nothing is
// omitted.
TEST(AssembleContextTest, NoUserMessageMeansTheCurrentTurnOnly) {
  const std::vector<Message> conversation = {Message::assistant({TextBlock{"hi"}})};
  ContextBudget budget;
  budget.retry_budget = 1;
  const AssembledContext assembled = assemble_context(conversation, std::nullopt, budget);
  EXPECT_EQ(assembled.omitted, 0u);
  EXPECT_TRUE(assembled.current_turn_only);
}

TEST(AssembleContextTest, TheSystemMessageGoesFirstAndCountsInFixedBytesOnly) {
  const SystemPrompt prompt{"Identity.", {}};
  const auto system = prepend_system_prompt(prompt, {});
  ContextBudget budget = new_context_budget(std::nullopt, system, {});
  // fixed_bytes already holds the system message and the 2-byte empty tool list, so adding 420 = 3
  // × 116 + 18 + 54 makes the cut at 3 fit exactly.
  budget.retry_budget = budget.fixed_bytes + 422 - 2;  // room for the cut at 3, as above
  const std::vector<Message> conversation = three_user_turns();
  const AssembledContext assembled = assemble_context(conversation, prompt, budget);
  EXPECT_EQ(assembled.omitted, 3u);
  // The system message plus the four kept conversation messages.
  ASSERT_EQ(assembled.messages.size(), 5u);
  EXPECT_EQ(assembled.messages[0], system[0]);
  EXPECT_EQ(first_text(assembled.messages[1]),
            "[3 earlier messages omitted to fit the context window]");
  // The system message counts once, through fixed_bytes, not again as a sent message.
  EXPECT_EQ(assembled.estimated_bytes, budget.fixed_bytes + 420);
}

// The inserted interrupted result is part of the estimate; the default budget adds no fixed bytes,
// so the sum of the three messages is the whole estimate.
TEST(AssembleContextTest, SyntheticResultsCountInTheEstimate) {
  const std::vector<Message> conversation = {Message::user_text("go"), assistant_calls({"x"})};
  const AssembledContext assembled = assemble_context(conversation, std::nullopt, ContextBudget{});
  EXPECT_EQ(assembled.estimated_bytes, estimate_message_bytes(conversation[0]) +
                                           estimate_message_bytes(conversation[1]) +
                                           estimate_message_bytes(interrupted("x")));
}

// Running the assembly twice with the same inputs gives the same messages, omitted count and
// estimate, and the input is never modified.
TEST(AssembleContextTest, AssemblyIsRepeatableAndLeavesTheConversationAlone) {
  const std::vector<Message> conversation = three_user_turns();
  const std::vector<Message> stored = conversation;
  ContextBudget budget;
  budget.retry_budget = 300;
  const AssembledContext first = assemble_context(conversation, SystemPrompt{"I", {}}, budget);
  const AssembledContext second = assemble_context(conversation, SystemPrompt{"I", {}}, budget);
  EXPECT_EQ(first.messages, second.messages);
  EXPECT_EQ(first.omitted, second.omitted);
  EXPECT_EQ(first.estimated_bytes, second.estimated_bytes);
  EXPECT_EQ(conversation, stored);
}

}  // namespace
}  // namespace velmoran::core
