/*
 * Tests the Gemini streaming decoder from the smallest step to the whole loop: reading one JSON
 * payload into a GeminiResponse, mapping finish reasons and usage counts, folding payloads into a
 * GeminiStreamState, turning that state into an LlmResponse, and running decode_gemini_stream over
 * raw body chunks. Payloads are decoded in order into one shared state, and each text part also
 * sends an event on a channel. Only gemini_finish or the end of the body turns the state into an
 * answer. Most tests are tables of named cases, and SCOPED_TRACE labels each row so a failure
 * names the case that broke.
 */
#include "velmoran/llm/gemini_stream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "llm/gemini_test_support.h"
#include "velmoran/llm/sse.h"

namespace velmoran::llm {
namespace {

using gemini_test::describe;
using gemini_test::drain;
using gemini_test::event_texts;
using gemini_test::is_generated_id;
using gemini_test::kGeneratedId;
using gemini_test::tool_use;
using gemini_test::with_generated_ids_checked;
using json::Json;
using Kind = StopReason::Kind;

// --- Reading payloads -------------------------------------------------------

TEST(GeminiReadResponseTest, UnreadablePayloadsFailWithTheReadersText) {
  // Each row pairs a payload that cannot be read with the exact message the reader must report, so
  // any change to the wording shows up here.
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  };
  // The last rows cover input that is not a response at all: an array with too few elements, text
  // after the value, another protocol's end marker and an empty string. Every one must fail as a
  // Json error and not as an empty response.
  const Case cases[] = {
      {"no candidates", R"({"usageMetadata":{"promptTokenCount":3}})",
       "missing field `candidates`"},
      {"call without args",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})",
       "missing field `args`"},
      {"call without name",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
       "missing field `name`"},
      {"response without response",
       R"({"candidates":[{"content":{"parts":[{"functionResponse":{"name":"f"}}]}}]})",
       "missing field `response`"},
      {"inline data without data",
       R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png"}}]}}]})",
       "missing field `data`"},
      {"candidates twice", R"({"candidates":[],"candidates":[]})", "duplicate field `candidates`"},
      {"text twice in a part",
       R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})",
       "duplicate field `text`"},
      {"candidates not a list", R"({"candidates":{}})", "invalid type: map, expected a sequence"},
      {"text not a string", R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
       "invalid type: integer `5`, expected a string"},
      {"null content", R"({"candidates":[{"content":null}]})",
       "invalid type: null, expected struct GeminiContent"},
      {"negative count", R"({"candidates":[],"usageMetadata":{"promptTokenCount":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional count", R"({"candidates":[],"usageMetadata":{"candidatesTokenCount":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"finish reason not text", R"({"candidates":[{"finishReason":1}]})",
       "invalid type: integer `1`, expected a string"},
      {"array form too short", R"([[]])",
       "invalid length 1, expected struct GeminiResponse with 2 elements"},
      {"trailing characters", R"({"candidates":[]} x)", "trailing characters at line 1 column 19"},
      {"end marker of another protocol", "[DONE]", "expected value at line 1 column 2"},
      {"empty payload", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = read_gemini_response(row.payload);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), EngineError::Kind::Json);
    EXPECT_EQ(read.error().json()->message, row.error);
  }
}

// All three payload shapes below must read to the same expected value. Keys the reader does not
// know, such as modelVersion, index, safetyRatings and thought, must be dropped without error.
TEST(GeminiReadResponseTest, ReadsObjectAndArrayFormsAndSkipsUnknownKeys) {
  GeminiPart text;
  text.text = "hi";
  GeminiPart call;
  // Args hold whatever JSON was sent, here an object with b before a, as parsed Json.
  call.function_call = GeminiFunctionCall{std::nullopt, "f", Json::parse(R"({"b":1,"a":[2]})")};
  call.thought_signature = "sig";
  GeminiPart data;
  data.inline_data = GeminiInlineData{"image/png", "AAAA"};
  GeminiPart response;
  response.function_response = GeminiFunctionResponse{"id1", "f", Json(nullptr)};
  // The unknown videoMetadata part reads as an empty GeminiPart and is not dropped. A null
  // finishReason reads as absent. Usage {5, 0, 2} is prompt, candidates and cached: the missing
  // candidates count becomes 0 and thoughtsTokenCount is not kept.
  const GeminiResponse expected{
      {GeminiCandidate{GeminiContent{"model", {text, call, data, response, GeminiPart{}}}, "STOP"},
       GeminiCandidate{GeminiContent{}, std::nullopt}},
      GeminiUsageMetadata{5, 0, 2}};

  struct Case {
    const char* name;
    const char* payload;
  };
  // The array form is positional. A response is [candidates, usage], a candidate is [content,
  // finishReason] and content is [role, parts]. A part is [text, functionCall, functionResponse,
  // inlineData, thoughtSignature], a call is [id, name, args] and usage is [prompt, candidates,
  // cached]. The third row mixes the two forms at every level.
  const Case cases[] = {
      {"objects with unknown keys and blanks around",
       " \t{\"modelVersion\":\"x\",\"candidates\":[{\"index\":0,\"content\":{\"parts\":["
       "{\"text\":\"hi\",\"thought\":true},"
       "{\"functionCall\":{\"name\":\"f\",\"args\":{\"b\":1,\"a\":[2]}},\"thoughtSignature\":"
       "\"sig\"},"
       "{\"inlineData\":{\"data\":\"AAAA\",\"mimeType\":\"image/png\"}},"
       "{\"functionResponse\":{\"id\":\"id1\",\"name\":\"f\",\"response\":null}},"
       "{\"videoMetadata\":{}}],\"role\":\"model\"},\"finishReason\":\"STOP\","
       "\"safetyRatings\":[]},{\"finishReason\":null}],"
       "\"usageMetadata\":{\"promptTokenCount\":5,\"cachedContentTokenCount\":2,"
       "\"thoughtsTokenCount\":9}}\n"},
      {"every record as an array", R"([[[["model",[["hi",null,null,null,null],)"
                                   R"([null,[null,"f",{"b":1,"a":[2]}],null,null,"sig"],)"
                                   R"([null,null,null,["image/png","AAAA"],null],)"
                                   R"([null,null,["id1","f",null],null,null],)"
                                   R"([null,null,null,null,null]]],"STOP"],)"
                                   R"([[],null]],)"
                                   R"([5,0,2]])"},
      {"objects inside arrays and arrays inside objects",
       R"([[[["model",[["hi",null,null,null,null],)"
       R"([null,{"name":"f","args":{"b":1,"a":[2]},"id":null},null,null,"sig"],)"
       R"({"inlineData":["image/png","AAAA"]},)"
       R"({"functionResponse":{"response":null,"name":"f","id":"id1"}},)"
       R"({}]],"STOP"],)"
       R"([[],null]],)"
       R"({"cachedContentTokenCount":2,"promptTokenCount":5}])"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = read_gemini_response(row.payload);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, expected);
  }
}

// A candidate given as {} reads as a default GeminiCandidate with no content, and a null
// usageMetadata reads as absent, not as zeros.
TEST(GeminiReadResponseTest, NullUsageAndMissingContentAreAbsent) {
  auto read = read_gemini_response(R"({"candidates":[{}],"usageMetadata":null})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, (GeminiResponse{{GeminiCandidate{}}, std::nullopt}));
}

// --- Stop reasons and usage -------------------------------------------------

TEST(GeminiStopReasonTest, MapsEveryReason) {
  struct Case {
    const char* finish_reason;
    StopReason expected;
  };
  // Only the exact uppercase names map to a Kind. Anything else, including lowercase or mixed
  // case, an empty string or a trailing space, becomes other() holding the lowercased text.
  const Case cases[] = {
      {"STOP", Kind::EndTurn},
      {"MAX_TOKENS", Kind::MaxTokens},
      {"SAFETY", Kind::ContentFilter},
      {"RECITATION", Kind::ContentFilter},
      {"BLOCKLIST", Kind::ContentFilter},
      {"PROHIBITED_CONTENT", Kind::ContentFilter},
      {"SPII", Kind::ContentFilter},
      {"IMAGE_SAFETY", Kind::ContentFilter},
      {"stop", StopReason::other("stop")},
      {"Max_Tokens", StopReason::other("max_tokens")},
      {"MALFORMED_FUNCTION_CALL", StopReason::other("malformed_function_call")},
      {"OTHER", StopReason::other("other")},
      {"", StopReason::other("")},
      {"SAFETY ", StopReason::other("safety ")},
      // Full Unicode case mapping, not ASCII only.
      {"\u00dcBERLANG \u0391\u03a3", StopReason::other("\u00fcberlang \u03b1\u03c2")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.finish_reason);
    EXPECT_EQ(gemini_stop_reason(row.finish_reason), row.expected);
  }
}

// Input is the prompt count minus the cached count, floored at 0, and cached is reported on its
// own. Example: prompt 100 and cached 30 give input 70. Prompt 100 with cached 120 gives 0, not a
// wrapped-around value. The third Usage field stays 0 in every row.
TEST(GeminiUsageTest, CachedTokensAreTakenOutOfTheInput) {
  struct Case {
    const char* name;
    GeminiUsageMetadata metadata;
    Usage expected;
  };
  const Case cases[] = {
      {"some cached", {100, 20, 30}, {70, 20, 0, 30}},
      {"more cached than prompted", {100, 20, 120}, {0, 20, 0, 120}},
      {"all cached", {50, 1, 50}, {0, 1, 0, 50}},
      {"nothing", {0, 0, 0}, {0, 0, 0, 0}},
      {"largest counts", {UINT64_MAX, UINT64_MAX, 1}, {UINT64_MAX - 1, UINT64_MAX, 0, 1}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gemini_usage(row.metadata), row.expected);
  }
}

// --- Decoding payloads ------------------------------------------------------

struct Applied {
  GeminiStreamState state;
  std::vector<std::string> events;
};

// Decodes every payload into one state in order, then drains the channel once at the end. Because
// the channel is unbounded, sending never blocks while nothing reads it.
Applied apply(const std::vector<std::string>& payloads) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  GeminiStreamState state;
  for (const std::string& payload : payloads)
    gemini_decode_chunk(state, payload, events);
  return {std::move(state), event_texts(drain(stream))};
}

// The state's tool-use blocks with generated ids checked and replaced by the marker.
GeminiStreamState with_ids_checked(GeminiStreamState state, const GeminiStreamState& expected) {
  // The tool-use blocks are wrapped in an LlmResponse only so the shared id checker can be reused.
  // Usage and stop reason are left absent because only the content comes back.
  LlmResponse actual{state.tool_uses, std::nullopt, std::nullopt};
  const LlmResponse wanted{expected.tool_uses, std::nullopt, std::nullopt};
  state.tool_uses = with_generated_ids_checked(std::move(actual), wanted).content;
  return state;
}

TEST(GeminiDecodeChunkTest, FoldsPayloadsIntoTheState) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    GeminiStreamState expected;
    std::vector<std::string> events;
  };
  // Read through gemini_usage, this payload gives Usage{70, 20, 0, 30}: prompt 100 minus cached
  // 30, with output 20.
  const std::string usage_100_20_30 =
      R"({"candidates":[],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":20,"cachedContentTokenCount":30}})";
  // Usage and finish reason are replaced by each later payload, never added together. A null keeps
  // the earlier value, while an empty usage object resets it to zeros. Text is appended across
  // payloads, but empty text sends no event.
  const Case cases[] = {
      {"usage only", {usage_100_20_30}, {Usage{70, 20, 0, 30}, "", {}, std::nullopt}, {}},
      {"null usage keeps the earlier one",
       {usage_100_20_30, R"({"candidates":[],"usageMetadata":null})"},
       {Usage{70, 20, 0, 30}, "", {}, std::nullopt},
       {}},
      {"empty usage replaces it with zeros",
       {usage_100_20_30, R"({"candidates":[],"usageMetadata":{}})"},
       {Usage{0, 0, 0, 0}, "", {}, std::nullopt},
       {}},
      {"later usage wins, not added",
       {usage_100_20_30,
        R"({"candidates":[],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}})"},
       {Usage{7, 3, 0, 0}, "", {}, std::nullopt},
       {}},
      {"later finish reason wins",
       {R"({"candidates":[{"finishReason":"STOP"}]})",
        R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
       {std::nullopt, "", {}, Kind::MaxTokens},
       {}},
      {"null finish reason keeps the earlier one",
       {R"({"candidates":[{"finishReason":"SPII"}]})", R"({"candidates":[{"finishReason":null}]})"},
       {std::nullopt, "", {}, Kind::ContentFilter},
       {}},
      {"text over payloads, empty texts send nothing",
       {R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":""}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"lo"}]}}]})"},
       {std::nullopt, "Hello", {}, std::nullopt},
       {"text:Hel", "text:lo"}},
      {"only the first candidate counts",
       {R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},{"content":{"parts":[{"text":"two"}]},"finishReason":"STOP"}]})"},
       {std::nullopt, "one", {}, std::nullopt},
       {"text:one"}},
      {"call ids: given, empty kept, generated",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c1","name":"a","args":{"k":"v","n":12}}},{"functionCall":{"id":"","name":"b","args":{}}},{"functionCall":{"name":"c","args":[1]}},{"functionCall":{"name":"d","args":null}}]}}]})"},
       {std::nullopt,
        "",
        {tool_use("c1", "a", R"({"k":"v","n":12})"), tool_use("", "b", "{}"),
         tool_use(std::string(kGeneratedId), "c", "[1]"),
         tool_use(std::string(kGeneratedId), "d", "null")},
        std::nullopt},
       {}},
      {"signatures: on a call kept, empty kept, on text lost",
       {R"({"candidates":[{"content":{"parts":[{"text":"t","thoughtSignature":"lost"},{"functionCall":{"name":"a","args":{}},"thoughtSignature":"S1"},{"functionCall":{"name":"b","args":{}},"thoughtSignature":""}]}}]})"},
       {std::nullopt,
        "t",
        {tool_use(std::string(kGeneratedId), "a", "{}", "S1"),
         tool_use(std::string(kGeneratedId), "b", "{}", "")},
        std::nullopt},
       {"text:t"}},
      {"a part with text and a call gives both; responses and data are ignored",
       {R"({"candidates":[{"content":{"role":"user","parts":[{"text":"x","functionCall":{"name":"a","args":{"z":1,"a":2}},"functionResponse":{"name":"r","response":{}},"inlineData":{"mimeType":"image/png","data":"AA=="}}]}}]})"},
       {std::nullopt,
        "x",
        {tool_use(std::string(kGeneratedId), "a", R"({"z":1,"a":2})")},
        std::nullopt},
       {"text:x"}},
      {"a call without args spoils its whole payload",
       {R"({"candidates":[{"content":{"parts":[{"text":"kept"}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"lost"},{"functionCall":{"name":"a"}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1}})"},
       {std::nullopt, "kept", {}, std::nullopt},
       {"text:kept"}},
      {"payloads without candidates change nothing",
       {R"({"error":{"code":500,"message":"Internal error"}})", "[DONE]", "",
        R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":4}})"},
       {std::nullopt, "", {}, std::nullopt},
       {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Applied applied = apply(row.payloads);
    // Generated ids are checked and swapped for the marker before comparing, because their values
    // differ on each run.
    EXPECT_EQ(with_ids_checked(std::move(applied.state), row.expected), row.expected);
    EXPECT_EQ(applied.events, row.events);
  }
}

// Fifty identical payloads with no call id must give fifty distinct generated ids, so ids cannot
// come from the payload's content.
TEST(GeminiDecodeChunkTest, EveryCallWithoutIdGetsAFreshOne) {
  GeminiStreamState state;
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  const std::string payload =
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{}}}]}}]})";
  for (int call_idx = 0; call_idx < 50; ++call_idx)
    gemini_decode_chunk(state, payload, events);
  std::set<std::string> ids;
  for (const ContentBlock& block : state.tool_uses) {
    const std::string& id = std::get<ToolUseBlock>(block).id;
    EXPECT_TRUE(is_generated_id(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50U);
}

// Moving stream into a variable that dies right away drops the receiver. Decoding must still
// collect text and the finish reason, and failing to send events must not stop it.
TEST(GeminiDecodeChunkTest, TextStillCollectsAfterTheReceiverIsGone) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  GeminiStreamState state;
  gemini_decode_chunk(state, R"({"candidates":[{"content":{"parts":[{"text":"seen "}]}}]})",
                      events);
  const std::vector<std::string> seen = event_texts(drain(stream));
  { [[maybe_unused]] auto gone = std::move(stream); }
  gemini_decode_chunk(
      state, R"({"candidates":[{"content":{"parts":[{"text":"unseen"}]},"finishReason":"STOP"}]})",
      events);
  EXPECT_EQ(seen, std::vector<std::string>{"text:seen "});
  // The final text joins both payloads, although only the first one ever reached the receiver.
  auto answer = gemini_finish(std::move(state));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (LlmResponse{{TextBlock{"seen unseen"}}, std::nullopt, Kind::EndTurn}));
}

// --- Finishing --------------------------------------------------------------

TEST(GeminiFinishTest, BuildsTheAnswerOrFailsWithoutAFinishReason) {
  struct Case {
    const char* name;
    GeminiStreamState state;
    std::optional<LlmResponse> expected;  // absent: IncompleteResponse
  };
  // The text block, when present, comes before the tool uses. Without a finish reason the result
  // is IncompleteResponse, even if the state holds text, calls and usage.
  const Case cases[] = {
      {"text and calls",
       {Usage{1, 2, 0, 3}, "hi", {tool_use("a", "f", "{}")}, Kind::EndTurn},
       LlmResponse{{TextBlock{"hi"}, tool_use("a", "f", "{}")}, Usage{1, 2, 0, 3}, Kind::EndTurn}},
      {"no text gives no text block, no usage stays absent",
       {std::nullopt, "", {tool_use("a", "f", "{}")}, StopReason::other("x")},
       LlmResponse{{tool_use("a", "f", "{}")}, std::nullopt, StopReason::other("x")}},
      {"nothing but a reason",
       {std::nullopt, "", {}, Kind::ContentFilter},
       LlmResponse{{}, std::nullopt, Kind::ContentFilter}},
      {"text without a finish reason",
       {Usage{1, 2, 0, 3}, "hi", {tool_use("a", "f", "{}")}, std::nullopt},
       std::nullopt},
      {"empty state", {}, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // row.state is const, so gemini_finish gets a copy here.
    auto answer = gemini_finish(row.state);
    if (row.expected) {
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      EXPECT_EQ(*answer, *row.expected) << describe(*answer);
    } else {
      ASSERT_FALSE(answer.has_value()) << describe(*answer);
      EXPECT_EQ(answer.error().kind(), EngineError::Kind::IncompleteResponse);
      EXPECT_EQ(answer.error().message(), "Gemini stream ended before a finishReason");
    }
  }
}

// --- The stream loop --------------------------------------------------------

BodyChunkSource pieces(std::vector<std::string> parts) {
  // Returns each part once, in order, and then an empty optional, which marks the end of the body.
  // The lambda owns the parts and is mutable so that next can advance.
  return [parts = std::move(parts),
          next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (next == parts.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(parts[next++]));
  };
}

Result<LlmResponse> decode_pieces(std::vector<std::string> parts) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  // The receiver is never read and goes away when this returns, so these tests look only at the
  // returned answer.
  return decode_gemini_stream(pieces(std::move(parts)), events);
}

// There is no trailing line feed, so when it is the last piece it also checks that a final line is
// handled when the body ends.
const std::string kStopPayload = R"(data: {"candidates":[{"finishReason":"STOP"}]})";

TEST(GeminiDecodeStreamTest, EndsOnlyWithTheBody) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<LlmResponse> expected;  // absent: IncompleteResponse
  };
  // The stream ends only when the body runs out. A line left unfinished at the end is still
  // decoded, and [DONE] is read as a bad payload and skipped.
  const Case cases[] = {
      {"last line without a line end",
       {R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"
        "\n" +
        kStopPayload},
       LlmResponse{{TextBlock{"x"}}, std::nullopt, Kind::EndTurn}},
      {"[DONE] does not end the stream",
       {"data: [DONE]\n\n",
        R"(data: {"candidates":[{"content":{"parts":[{"text":"after"}]}}]})"
        "\n",
        kStopPayload + "\n"},
       LlmResponse{{TextBlock{"after"}}, std::nullopt, Kind::EndTurn}},
      {"text without a finish reason",
       {R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"
        "\n"},
       std::nullopt},
      {"empty body", {}, std::nullopt},
      {"only unreadable payloads with usage",
       {R"(data: {"usageMetadata":{"promptTokenCount":1},"finishReason":"STOP"})"
        "\n"},
       std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto answer = decode_pieces(row.pieces);
    if (row.expected) {
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      EXPECT_EQ(*answer, *row.expected) << describe(*answer);
    } else {
      ASSERT_FALSE(answer.has_value()) << describe(*answer);
      EXPECT_EQ(answer.error().kind(), EngineError::Kind::IncompleteResponse);
      EXPECT_EQ(answer.error().message(), kGeminiStreamIncomplete);
    }
  }
}

TEST(GeminiDecodeStreamTest, UnterminatedLineLimit) {
  // The limit bounds what waits without a line feed: exactly the limit waits
  // for more, one byte more fails.
  const std::string at_limit = "data: " + std::string(kMaxUnterminatedLine - 6, 'x');
  auto waited = decode_pieces({at_limit, "\n" + kStopPayload});
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  // The waiting line is not valid JSON and is dropped once its line feed arrives, so only the STOP
  // payload counts and the content is empty.
  EXPECT_EQ(*waited, (LlmResponse{{}, std::nullopt, Kind::EndTurn}));

  auto too_long = decode_pieces({at_limit + "x", "\n" + kStopPayload});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), EngineError::Kind::Parse);
  // Going over the limit fails as a Parse error, not as an incomplete response.
  EXPECT_EQ(too_long.error().message(), "stream line longer than 1048576 bytes");

  // A longer line that arrives with its line feed is read normally.
  const std::string long_text(2 * kMaxUnterminatedLine, 'y');
  auto long_line =
      decode_pieces({R"(data: {"candidates":[{"content":{"parts":[{"text":")" + long_text +
                     R"("}]},"finishReason":"STOP"}]})"
                     "\n"});
  ASSERT_TRUE(long_line.has_value()) << long_line.error().to_string();
  EXPECT_EQ(*long_line, (LlmResponse{{TextBlock{long_text}}, std::nullopt, Kind::EndTurn}));
}

TEST(GeminiDecodeStreamTest, BodyFailureEndsTheCallAfterTheTextSoFar) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  int calls = 0;
  // calls is captured by reference and counts the reads. The first read gives a complete payload
  // that includes STOP, and every later read fails.
  BodyChunkSource breaking = [&calls]() -> Result<std::optional<std::string>> {
    if (calls++ == 0) {
      return std::optional<std::string>(
          R"(data: {"candidates":[{"content":{"parts":[{"text":"partial"}]},"finishReason":"STOP"}]})"
          "\n");
    }
    return RequestError{RequestError::Kind::Body, "connection reset"};
  };
  auto answer = decode_gemini_stream(breaking, events);
  // A body error wins over the finish reason already seen: the call fails with the Request error
  // passed through unchanged.
  ASSERT_FALSE(answer.has_value()) << describe(*answer);
  EXPECT_EQ(answer.error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(answer.error().request()->kind, RequestError::Kind::Body);
  EXPECT_EQ(answer.error().request()->message, "connection reset");
  // Text events sent before the failure stay on the channel.
  EXPECT_EQ(event_texts(drain(stream)), std::vector<std::string>{"text:partial"});
}

}  // namespace
}  // namespace velmoran::llm
