// Shared by the Gemini client's tests: the recorded streams under
// fixtures/gemini/, what each must decode to, and helpers to compare answers
// whose tool-call ids the client generated.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/base/error.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/base/uuid.h"
#include "velmoran/llm/gemini_stream.h"
#include "velmoran/llm/message_json.h"
#include "velmoran/llm/provider.h"

namespace velmoran::llm::gemini_test {

// Stands for an id the client generated; matched by form, not by value.
inline constexpr std::string_view kGeneratedId = "<generated call id>";

// The bytes of fixtures/gemini/<file>.
inline std::string read_fixture(std::string_view file) {
  const auto path = std::filesystem::path(VELMORAN_LLM_FIXTURES_DIR) / "gemini" / file;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// "call_" and the 32 lower-case hexadecimal digits of a version-4 UUID.
inline bool is_generated_id(std::string_view id) {
  if (!id.starts_with(kGeminiGeneratedCallIdPrefix)) return false;
  const std::string_view digits = id.substr(kGeminiGeneratedCallIdPrefix.size());
  if (digits.size() != 32) return false;
  for (char digit : digits) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
  }
  const auto uuid = Uuid::parse(digits);
  return uuid && uuid->version() == 4;
}

// `actual` with the id of every tool call that `expected` marks kGeneratedId
// replaced by the marker, once it was checked to have the generated form;
// generated ids must also differ from each other.
inline LlmResponse with_generated_ids_checked(LlmResponse actual, const LlmResponse& expected) {
  std::set<std::string> seen;
  for (std::size_t block_idx = 0;
       block_idx < actual.content.size() && block_idx < expected.content.size(); ++block_idx) {
    auto* use = std::get_if<ToolUseBlock>(&actual.content[block_idx]);
    const auto* wanted = std::get_if<ToolUseBlock>(&expected.content[block_idx]);
    if (use == nullptr || wanted == nullptr || wanted->id != kGeneratedId) continue;
    EXPECT_TRUE(is_generated_id(use->id)) << "not a generated id: " << use->id;
    EXPECT_TRUE(seen.insert(use->id).second) << "generated id repeated: " << use->id;
    use->id = std::string(kGeneratedId);
  }
  return actual;
}

// A readable rendering of an answer for failure messages.
inline std::string describe(const LlmResponse& response) {
  json::Json value = json::Json::object();
  value["content"] = json::Json::array();
  for (const ContentBlock& block : response.content) {
    value["content"].push_back(content_block_to_value(block));
  }
  value["usage"] = response.usage ? usage_to_value(*response.usage) : json::Json();
  if (response.stop_reason) {
    value["stop_reason"] = static_cast<int>(response.stop_reason->kind());
    value["stop_text"] = response.stop_reason->text();
  }
  return json::to_pretty(value);
}

inline std::string describe(const Result<LlmResponse>& outcome) {
  return outcome ? describe(*outcome) : outcome.error().to_string();
}

// The texts of the events, each marked with its kind.
inline std::vector<std::string> event_texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> texts;
  for (const StreamEvent& event : events) {
    if (const auto* text = std::get_if<TextDelta>(&event)) texts.push_back("text:" + text->text);
    if (const auto* thinking = std::get_if<ThinkingDelta>(&event)) {
      texts.push_back("thinking:" + thinking->text);
    }
  }
  return texts;
}

// Everything queued in `stream`, in order, until it is empty or closed.
inline std::vector<StreamEvent> drain(const Receiver<StreamEvent>& stream) {
  std::vector<StreamEvent> events;
  while (auto event = stream.try_recv())
    events.push_back(std::move(event).value());
  return events;
}

// One recorded stream and what it decodes to.
struct RecordedStream {
  const char* file;
  // The answer, or, when `error_kind` is set, the error.
  LlmResponse response;
  std::optional<EngineError::Kind> error_kind;
  std::string error_message;
  // The texts of the fragments the sink receives, in order (see event_texts).
  std::vector<std::string> events;
};

inline ToolUseBlock tool_use(std::string id, std::string name, std::string arguments,
                             std::optional<std::string> signature = std::nullopt) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::move(signature)};
}

inline const std::vector<RecordedStream>& recorded_streams() {
  using Kind = StopReason::Kind;
  static const std::vector<RecordedStream> streams = [] {
    std::vector<RecordedStream> list;
    // Text in three payloads with multi-byte characters (one as an escaped
    // surrogate pair); usage on every payload, the last with cached tokens.
    list.push_back({"text.sse",
                    {{TextBlock{"Bonjour ! Le caf\u00e9 co\u00fbte 3\u00a0\u20ac \u2615 "
                                "\U0001F600.\n"}},
                     Usage{318, 17, 0, 1024},
                     Kind::EndTurn},
                    {},
                    {},
                    {"text:Bonjour ! Le caf", "text:\u00e9 co\u00fbte 3\u00a0\u20ac \u2615",
                     "text: \U0001F600.\n"}});
    // A thought part (its flag is not read, so it is answer text), a signed
    // text part (the signature is lost) and a signed function call without id.
    list.push_back(
        {"thinking_signatures.sse",
         {{TextBlock{"**Checking the forecast**\nThe user wants the weather in Paris, so I will "
                     "call the tool.\n\nLet me look that up."},
           tool_use(std::string(kGeneratedId), "get_weather",
                    R"({"city":"Paris","units":"celsius"})",
                    "CpwBAVKhc7+Hq0tXk8b2WmN5yJ3Qe1Rf/"
                    "Uo9cZ4gLp6sT0vA7dMxE2iK8nB1rY5wF3jG9hP4uC6zS0qV==")},
          Usage{210, 24, 0, 0},
          Kind::EndTurn},
         {},
         {},
         {"text:**Checking the forecast**\nThe user wants the weather in Paris, so I will call "
          "the tool.\n\n",
          "text:Let me look that up."}});
    // Four calls over two payloads: an id, none, an empty one (kept), none;
    // function calls do not make the stop reason ToolUse.
    list.push_back({"tool_calls.sse",
                    {{tool_use("fc_7b2e01", "read_file", R"({"path":"src/main.rs","limit":200})"),
                      tool_use(std::string(kGeneratedId), "list_directory",
                               R"({"path":".","depth":2,"ignore":["target",".git"]})"),
                      tool_use("", "get_time", "{}"),
                      tool_use(std::string(kGeneratedId), "search",
                               R"({"query":"caf)"
                               "\u00e9"
                               R"( \"latt)"
                               "\u00e9"
                               R"(\"","filters":{"lang":"fr","max":1.5}})")},
                     Usage{2210, 64, 0, 0},
                     Kind::EndTurn},
                    {},
                    {},
                    {}});
    list.push_back({"max_tokens.sse",
                    {{TextBlock{"Here is the first part of a very long answer"}},
                     Usage{40, 8, 0, 0},
                     Kind::MaxTokens},
                    {},
                    {},
                    {"text:Here is the first part of a very long", "text: answer"}});
    // The blocking payload has no content at all.
    list.push_back({"safety.sse",
                    {{TextBlock{"I can"}}, Usage{12, 2, 0, 0}, Kind::ContentFilter},
                    {},
                    {},
                    {"text:I can"}});
    // An error object has no "candidates": skipped; the body then ends
    // without a finishReason.
    list.push_back({"error_mid_stream.sse",
                    {},
                    EngineError::Kind::IncompleteResponse,
                    std::string(kGeminiStreamIncomplete),
                    {"text:Sure, here"}});
    list.push_back({"truncated.sse",
                    {},
                    EngineError::Kind::IncompleteResponse,
                    std::string(kGeminiStreamIncomplete),
                    {"text:The answer is", "text: 42"}});
    // Comments, event fields, "[DONE]", unreadable payloads (a call without
    // args, a repeated key, no candidates), a usage-only payload, a part with
    // text and a call, the array form, an empty text, and two unknown
    // finishReasons, the last on a line without a line end.
    list.push_back({"unknown_records.sse",
                    {{TextBlock{"ABC"}, tool_use(std::string(kGeneratedId), "note", R"({"k":1})")},
                     Usage{0, 0, 0, 0},
                     StopReason::other("malformed_function_call")},
                    {},
                    {},
                    {"text:A", "text:B", "text:C"}});
    return list;
  }();
  return streams;
}

// Checks an outcome against a recorded stream's expectation.
inline void expect_outcome(const Result<LlmResponse>& outcome, const RecordedStream& expected) {
  if (expected.error_kind) {
    ASSERT_FALSE(outcome.has_value()) << describe(outcome);
    EXPECT_EQ(outcome.error().kind(), *expected.error_kind) << outcome.error().to_string();
    EXPECT_EQ(outcome.error().message(), expected.error_message);
    return;
  }
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  const LlmResponse actual = with_generated_ids_checked(*outcome, expected.response);
  EXPECT_EQ(actual, expected.response) << "actual:\n"
                                       << describe(actual) << "\nexpected:\n"
                                       << describe(expected.response);
}

}  // namespace velmoran::llm::gemini_test
