#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "llm/openai_test_support.h"
#include "velmoran/base/json.h"
#include "velmoran/base/uuid.h"
#include "velmoran/llm/message_json.h"
#include "velmoran/llm/openai_stream.h"

namespace velmoran::llm {
namespace {

using Kind = StopReason::Kind;

ToolUseBlock tool_use(std::string id, std::string name, std::string arguments) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::nullopt};
}

std::vector<RecordedStream> make_recorded_streams() {
  std::vector<RecordedStream> streams;

  // OpenAI: text in multi-byte fragments, then finish_reason, then a
  // usage-only chunk with cached tokens, then [DONE].
  streams.push_back({"text.sse",
                     {{TextBlock{"Le caf\u00e9 co\u00fbte 3\u00a0\u20ac \u2615\U0001F600."}},
                      Usage{318, 9, 0, 1024},
                      Kind::EndTurn},
                     {},
                     {},
                     {TextDelta{"Le caf\u00e9"}, TextDelta{" co\u00fbte 3\u00a0\u20ac"},
                      TextDelta{" \u2615\U0001F600"}, TextDelta{"."}}});

  // OpenAI: three parallel tool calls, arguments split over fragments.
  streams.push_back(
      {"tool_calls.sse",
       {{tool_use("call_DdmO9pD3xa9XTPNJ32zg2hcA", "read_file", R"({"path": "src/main.rs"})"),
         tool_use("call_u4T8zWqPpe1Lh0R6VxKmN2sB", "list_directory", R"({"path": "."})"),
         tool_use("call_9fYcB3nQeR7tLk2WmXo5JdHa", "get_time", "{}")},
        Usage{2210, 64, 0, 0},
        Kind::ToolUse},
       {},
       {},
       {}});

  // Anthropic thinking through a LiteLLM proxy: each reasoning fragment is
  // echoed as an unsigned block (dropped), the signature closes it with empty
  // thinking (claiming the streamed text), a redacted block arrives inside
  // provider_specific_fields, then text and a tool call; usage rides on the
  // finishing chunk.
  streams.push_back(
      {"litellm_signed_thinking.sse",
       {{ThinkingBlock{"The user wants the weather in Paris.\nI should call get_weather.",
                       "ErUBCkYIBRgCIkAJzTq3o0m4Gf1aN8t6Zc3QFAq9l6nJ2m0h8Qw5cF0pR1t7uYx2eB4vK9sDj"
                       "L3oP6aM8iN1bW5cX0zH2gE7fSrHEgzCt2Vqk0Lj8Rm1HxYaDKaB3nT6wS9pX2uE1iJ0MCA"},
         RedactedThinkingBlock{"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP"},
         TextBlock{"Let me check the weather."},
         tool_use("toolu_01A09q90qw90lq917835lq9", "get_weather", R"({"city": "Paris"})")},
        Usage{512, 96, 0, 1536},
        Kind::ToolUse},
       {},
       {},
       {ThinkingDelta{"The user wants the weather in Paris."},
        ThinkingDelta{"\nI should call get_weather."}, TextDelta{"Let me check the weather."}}});

  // DeepSeek reasoner: unsigned reasoning_content becomes one unsigned
  // thinking block before the text; keep-alive comments between events.
  streams.push_back(
      {"deepseek_reasoning.sse",
       {{ThinkingBlock{"9.11 or 9.9: compare the tenths, so 9.9 is larger.", std::nullopt},
         TextBlock{"**9.9** is larger."}},
        Usage{18, 236, 0, 0},
        Kind::EndTurn},
       {},
       {},
       {ThinkingDelta{"9.11 or 9.9: compare the tenths,"}, ThinkingDelta{" so 9.9 is larger."},
        TextDelta{"**9.9**"}, TextDelta{" is larger."}}});

  // A llama.cpp-style server: calls without ids (generated), index 1 before
  // index 0, a name split over fragments, blank arguments, a call that never
  // gets a name (dropped); no usage; the body ends after the finish_reason
  // without [DONE] and without a final line feed.
  streams.push_back({"llamacpp_tool_calls.sse",
                     {{tool_use(std::string(kGeneratedId), "list_directory", "{}"),
                       tool_use(std::string(kGeneratedId), "write_file",
                                "{\"path\":\"notes.txt\",\"content\":\"caf\u00e9\"}")},
                      std::nullopt,
                      Kind::ToolUse},
                     {},
                     {},
                     {}});

  // OpenAI puts a server error into the stream and then ends it with [DONE]:
  // a failure, not an empty answer.
  streams.push_back({"error_then_done.sse",
                     {},
                     EngineError::Kind::IncompleteResponse,
                     "OpenAI stream reported an error: The server had an error processing your "
                     "request. Sorry about that! You can retry your request, or contact us "
                     "through our help center at help.openai.com if you keep seeing this error.",
                     {}});

  // Text, then an error object, then the end of the body.
  streams.push_back({"error_then_end.sse",
                     {},
                     EngineError::Kind::IncompleteResponse,
                     "OpenAI stream ended before a finish_reason or [DONE]",
                     {TextDelta{"Partial"}, TextDelta{" answer"}}});

  // The body ends in the middle of a line; the fragment is unreadable.
  streams.push_back({"truncated.sse",
                     {},
                     EngineError::Kind::IncompleteResponse,
                     "OpenAI stream ended before a finish_reason or [DONE]",
                     {TextDelta{"Hello"}, TextDelta{", wor"}}});

  // Comments, event/id/retry fields, CRLF line ends, a prompt-filter chunk
  // without choices, a payload that is not JSON, two choices (the second is
  // ignored), a usage chunk without details; after [DONE] a chunk that would
  // change the answer and is never read.
  streams.push_back({"proxy_extras.sse",
                     {{TextBlock{"Short and cut"}}, Usage{25, 3, 0, 0}, Kind::MaxTokens},
                     {},
                     {},
                     {TextDelta{"Short"}, TextDelta{" and"}, TextDelta{" cut"}}});

  // [DONE] alone: an empty answer, no usage, no stop reason.
  streams.push_back({"done_only.sse", {}, {}, {}, {}});
  return streams;
}

std::string describe(const StreamEvent& event) {
  if (const auto* text = std::get_if<TextDelta>(&event)) return "TextDelta " + text->text;
  return "ThinkingDelta " + std::get<ThinkingDelta>(event).text;
}

}  // namespace

const std::vector<RecordedStream>& recorded_streams() {
  static const std::vector<RecordedStream> streams = make_recorded_streams();
  return streams;
}

std::string read_fixture(std::string_view file) {
  const auto path = std::filesystem::path(VELMORAN_LLM_FIXTURES_DIR) / "openai" / file;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool is_generated_id(std::string_view id) {
  if (!id.starts_with(kGeneratedToolCallIdPrefix)) return false;
  const std::string_view digits = id.substr(kGeneratedToolCallIdPrefix.size());
  if (digits.size() != 32) return false;
  for (char digit : digits) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
  }
  const auto uuid = Uuid::parse(digits);
  return uuid.has_value() && uuid->version() == 4 && (uuid->bytes()[8] & 0xC0) == 0x80;
}

LlmResponse with_generated_ids_checked(LlmResponse actual, const LlmResponse& expected) {
  std::set<std::string> seen;
  const std::size_t count = std::min(actual.content.size(), expected.content.size());
  for (std::size_t block_idx = 0; block_idx < count; ++block_idx) {
    const auto* wanted = std::get_if<ToolUseBlock>(&expected.content[block_idx]);
    auto* got = std::get_if<ToolUseBlock>(&actual.content[block_idx]);
    if (wanted == nullptr || got == nullptr || wanted->id != kGeneratedId) continue;
    EXPECT_TRUE(is_generated_id(got->id)) << got->id;
    EXPECT_TRUE(seen.insert(got->id).second) << "generated twice: " << got->id;
    got->id = kGeneratedId;
  }
  return actual;
}

void expect_outcome(const Result<LlmResponse>& outcome, const RecordedStream& expected) {
  if (expected.error_kind) {
    ASSERT_FALSE(outcome.has_value()) << ::testing::PrintToString(*outcome);
    EXPECT_EQ(kind_name(outcome.error().kind()), kind_name(*expected.error_kind));
    EXPECT_EQ(outcome.error().message(), expected.error_message);
    return;
  }
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(with_generated_ids_checked(*outcome, expected.response), expected.response);
}

std::vector<StreamEvent> drain(const Receiver<StreamEvent>& stream) {
  std::vector<StreamEvent> events;
  while (auto event = stream.try_recv())
    events.push_back(std::move(*event));
  return events;
}

void PrintTo(const LlmResponse& response, std::ostream* out) {
  json::Json content = json::Json::array();
  for (const auto& block : response.content)
    content.push_back(content_block_to_value(block));
  *out << "content " << json::to_compact(content) << ", usage "
       << (response.usage ? json::to_compact(usage_to_value(*response.usage)) : "none")
       << ", stop ";
  if (!response.stop_reason) {
    *out << "none";
  } else {
    *out << static_cast<int>(response.stop_reason->kind()) << " " << response.stop_reason->text();
  }
}

void PrintTo(const TextDelta& delta, std::ostream* out) {
  *out << describe(delta);
}

void PrintTo(const ThinkingDelta& delta, std::ostream* out) {
  *out << describe(delta);
}

}  // namespace velmoran::llm
