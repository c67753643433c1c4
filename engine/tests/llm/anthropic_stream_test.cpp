/*
 * Tests for the Anthropic streaming code, at three levels. parse_anthropic_stream_event turns one
 * SSE data payload into an AnthropicStreamEvent variant or a Json-kind EngineError, and
 * map_anthropic_stop_reason maps the server's stop text onto StopReason. AnthropicStreamDecoder
 * folds a sequence of payloads into a final response, sending text and thinking fragments to a
 * sink as they arrive. decode_pieces feeds a body to the decoder in the given pieces and reports
 * the outcome text plus the sink fragments as "kind:text" strings. The recorded fixtures are
 * decoded whole, split at every byte offset and fed one byte at a time, and every run must give
 * the same result.
 */
#include "velmoran/llm/anthropic_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "llm/anthropic_test_support.h"

namespace velmoran::llm {
namespace {

using anthropic_test::answer;
using anthropic_test::decode_pieces;
using anthropic_test::ExpectedOutcome;
using anthropic_test::failure;
using anthropic_test::read_fixture;
using anthropic_test::recordings;
using anthropic_test::sse_body;
using Event = AnthropicStreamEvent;
using Block = AnthropicStreamContentBlock;
using Delta = AnthropicStreamDelta;

// --- Decoding one payload ---------------------------------------------------

TEST(AnthropicStreamEventTest, DecodesEachRecord) {
  // Each row pairs one raw payload with the event it must parse to. The name goes into
  // SCOPED_TRACE, so a failing row names itself.
  struct Case {
    const char* name;
    std::string payload;
    Event expected;
  };
  // Key order, extra keys and surrounding white space do not matter, and unknown or case-differing
  // tags become Other rather than failing. Absent usage counts default to zero, so usage {input
  // 25, output 1} gives {25,1,0,0}. The four-count row lists the keys in reverse yet yields
  // {1,2,3,4}, which shows the brace order is input, output, cache creation, cache read. A
  // message_delta with null usage carries no usage, but "usage":{} carries a default
  // AnthropicDeltaUsage, and that difference matters when folding.
  const Case cases[] = {
      {"message_stop alone", R"({"type":"message_stop"})", {Event::MessageStop{}}},
      {"message_stop with further keys",
       R"({"x":[1,{"y":null}],"type":"message_stop","index":3})",
       {Event::MessageStop{}}},
      {"ping", R"({"type": "ping"})", {Event::Other{}}},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})", {Event::Other{}}},
      {"tag differing only in case", R"({"type":"Message_Stop"})", {Event::Other{}}},
      {"unknown type with index and nested objects",
       R"({"type":"message_annotation","index":-1,"delta":{"type":"text_delta"},"error":null})",
       {Event::Other{}}},
      {"white space around the value", " \t{\"type\":\"message_stop\"}\n ", {Event::MessageStop{}}},
      {"message_start with an empty message",
       R"({"type":"message_start","message":{}})",
       {Event::MessageStart{}}},
      {"message_start with two counts and other keys",
       R"({"type":"message_start","message":{"id":"msg_1","content":[],"stop_reason":null,)"
       R"("usage":{"input_tokens":25,"output_tokens":1,"service_tier":"standard"}}})",
       {Event::MessageStart{{{25, 1, 0, 0}}}}},
      {"message_start with all four counts",
       R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":4,)"
       R"("cache_creation_input_tokens":3,"output_tokens":2,"input_tokens":1}}})",
       {Event::MessageStart{{{1, 2, 3, 4}}}}},
      {"text block start drops its text",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"abc"}})",
       {Event::ContentBlockStart{0, {Block::Text{}}}}},
      {"thinking block start drops its text",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking",)"
       R"("thinking":"x","signature":"y"}})",
       {Event::ContentBlockStart{2, {Block::Thinking{}}}}},
      {"redacted thinking block start",
       R"({"type":"content_block_start","index":1,"content_block":{"data":"opaque",)"
       R"("type":"redacted_thinking"}})",
       {Event::ContentBlockStart{1, {Block::RedactedThinking{"opaque"}}}}},
      {"tool_use start ignores its input object",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
       R"("id":"toolu_1","name":"read_file","input":{"path":"a"}}})",
       {Event::ContentBlockStart{1, {Block::ToolUse{"toolu_1", "read_file"}}}}},
      {"unknown block type",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use",)"
       R"("id":"s","name":"web_search"}})",
       {Event::ContentBlockStart{0, {Block::Other{}}}}},
      {"delta with index before type",
       R"({"index":3,"type":"content_block_delta","delta":{"text":"hi","type":"text_delta"}})",
       {Event::ContentBlockDelta{3, {Delta::Text{"hi"}}}}},
      {"empty text delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
       {Event::ContentBlockDelta{0, {Delta::Text{""}}}}},
      {"thinking delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t"}})",
       {Event::ContentBlockDelta{0, {Delta::Thinking{"t"}}}}},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta",)"
       R"("signature":"s"}})",
       {Event::ContentBlockDelta{0, {Delta::Signature{"s"}}}}},
      {"input_json delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
       R"("partial_json":"{\"pa"}})",
       {Event::ContentBlockDelta{0, {Delta::InputJson{"{\"pa"}}}}},
      {"unknown delta type",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
       {Event::ContentBlockDelta{0, {Delta::Other{}}}}},
      {"largest index",
       R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"x"}})",
       {Event::ContentBlockDelta{std::numeric_limits<std::uint64_t>::max(), {Delta::Other{}}}}},
      {"message_delta with an empty delta and no usage",
       R"({"type":"message_delta","delta":{}})",
       {Event::MessageDelta{}}},
      {"message_delta with null usage and null stop_reason",
       R"({"type":"message_delta","delta":{"stop_reason":null},"usage":null})",
       {Event::MessageDelta{}}},
      {"message_delta with empty usage",
       R"({"type":"message_delta","delta":{},"usage":{}})",
       {Event::MessageDelta{{}, AnthropicDeltaUsage{}}}},
      {"message_delta with null output_tokens",
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":null,"input_tokens":9}})",
       {Event::MessageDelta{{}, AnthropicDeltaUsage{}}}},
      {"message_delta with reason and count",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
       R"("usage":{"output_tokens":15}})",
       {Event::MessageDelta{{"end_turn"}, AnthropicDeltaUsage{15}}}},
      {"error with message",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {Event::Error{{"Overloaded"}}}},
      {"error without message",
       R"({"type":"error","error":{"type":"api_error"}})",
       {Event::Error{}}},
      {"error with null message", R"({"type":"error","error":{"message":null}})", {Event::Error{}}},
      {"record written as an array",
       R"(["content_block_delta",4,["text_delta","hi"]])",
       {Event::ContentBlockDelta{4, {Delta::Text{"hi"}}}}},
  };
  // Every row must parse; the ASSERT ends the row before the error-free event is dereferenced.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto event = parse_anthropic_stream_event(row.payload);
    // The streamed message runs only on failure, when error() is valid, and shows the reader's
    // text.
    ASSERT_TRUE(event.has_value()) << event.error().to_string();
    // The variant index is printed so a mismatch shows which alternative was actually produced.
    EXPECT_TRUE(*event == row.expected) << "variant " << event->value.index();
  }
}

// Each payload must be refused with a Json-kind error whose message matches the JSON reader's
// wording exactly. Unknown tag strings are accepted above, but a non-string tag is refused here. A
// duplicate key fails even when both values are equal. An index written as 1e0 counts as floating
// point even though its value is whole. Null usage is refused on message_start, though it is
// allowed on message_delta.
TEST(AnthropicStreamEventTest, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // the JSON reader's text
  };
  // The last row shows that, in the array form, a nested tag must be a name, not a position
  // number.
  const Case cases[] = {
      {"not JSON", "{\"type\":", "EOF while parsing a value at line 1 column 8"},
      {"characters after the value", R"({"type":"ping"} x)",
       "trailing characters at line 1 column 17"},
      {"not an object", R"("message_stop")",
       "invalid type: string \"message_stop\", expected internally tagged enum "
       "AnthropicStreamEvent"},
      {"no type", R"({"index":0})", "missing field `type`"},
      {"type twice with equal values", R"({"type":"message_stop","type":"message_stop"})",
       "duplicate field `type`"},
      {"type not a string", R"({"type":4})",
       "invalid type: integer `4`, expected variant identifier"},
      {"message_start without message", R"({"type":"message_start"})", "missing field `message`"},
      {"message_start with null usage", R"({"type":"message_start","message":{"usage":null}})",
       "invalid type: null, expected struct AnthropicStartUsage"},
      {"null cache count",
       R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":null}}})",
       "invalid type: null, expected u64"},
      {"count as a string", R"({"type":"message_start","message":{"usage":{"input_tokens":"5"}}})",
       "invalid type: string \"5\", expected u64"},
      {"negative index",
       R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":""}})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional index",
       R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":""}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"index written with an exponent",
       R"({"type":"content_block_start","index":1e0,"content_block":{"type":"text"}})",
       "invalid type: floating point `1.0`, expected u64"},
      {"index twice",
       R"({"type":"content_block_start","index":0,"index":0,"content_block":{"type":"text"}})",
       "duplicate field `index`"},
      {"block start without index",
       R"({"type":"content_block_start","content_block":{"type":"text"}})",
       "missing field `index`"},
      {"block start without block", R"({"type":"content_block_start","index":0})",
       "missing field `content_block`"},
      {"tool_use without name",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t"}})",
       "missing field `name`"},
      {"redacted thinking without data",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
       "missing field `data`"},
      {"block without type", R"({"type":"content_block_start","index":0,"content_block":{}})",
       "missing field `type`"},
      {"text delta without text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
       "missing field `text`"},
      {"text delta with a number",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})",
       "invalid type: integer `5`, expected a string"},
      {"partial_json null",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":null}})",
       "invalid type: null, expected a string"},
      {"delta without delta", R"({"type":"content_block_delta","index":0})",
       "missing field `delta`"},
      {"message_delta without delta", R"({"type":"message_delta","usage":{"output_tokens":3}})",
       "missing field `delta`"},
      {"message_delta with a negative count",
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":-3}})",
       "invalid value: integer `-3`, expected u64"},
      {"error without error", R"({"type":"error"})", "missing field `error`"},
      {"nested tag given as a position number", R"(["content_block_delta",4,[0,"hi"]])",
       "invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto event = parse_anthropic_stream_event(row.payload);
    // The message dereferences event->value only when the assertion fails, which is exactly when a
    // value exists.
    ASSERT_FALSE(event.has_value()) << "variant " << event->value.index();
    // The kind is checked first so that json() is only read for Json errors.
    ASSERT_EQ(event.error().kind(), EngineError::Kind::Json);
    EXPECT_EQ(event.error().json()->message, row.error);
  }
}

// --- Stop reasons -----------------------------------------------------------

TEST(AnthropicStopReasonTest, MapsTheServersReasons) {
  // Two server reasons both map to MaxTokens, and refusal maps to ContentFilter. Anything else,
  // including stop_sequence, a case variant and the empty string, becomes Other and keeps its
  // exact text.
  const std::pair<const char*, StopReason> cases[] = {
      {"end_turn", StopReason::Kind::EndTurn},
      {"tool_use", StopReason::Kind::ToolUse},
      {"max_tokens", StopReason::Kind::MaxTokens},
      {"model_context_window_exceeded", StopReason::Kind::MaxTokens},
      {"refusal", StopReason::Kind::ContentFilter},
      {"pause_turn", StopReason::Kind::PauseTurn},
      {"stop_sequence", StopReason::other("stop_sequence")},
      {"End_Turn", StopReason::other("End_Turn")},
      {"", StopReason::other("")},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(map_anthropic_stop_reason(text), expected);
  }
}

// --- Folding a stream ---------------------------------------------------------

std::string start_block(int index, std::string_view block) {
  // Inserts the block JSON verbatim; start_block(1, kText) gives
  // {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}.
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + std::string(block) + "}";
}

// json_text is pasted raw, so callers pass an already-quoted JSON string such as R"("why")" or an
// object such as "{}". delta(0,"thinking_delta","thinking",R"("why")") yields a delta object
// {"type":"thinking_delta","thinking":"why"} at index 0.
std::string delta(int index, std::string_view type, std::string_view field,
                  std::string_view json_text) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":")" + std::string(type) + R"(",")" + std::string(field) + R"(":)" +
         std::string(json_text) + "}}";
}

// quoted must include its own JSON quotes, so an empty text is written R"("")".
std::string text_delta(int index, std::string_view quoted) {
  return delta(index, "text_delta", "text", quoted);
}

// Arguments follow Usage's field order: input, output, cache creation, cache read.
std::string usage_start(int input, int output, int creation, int read) {
  return R"({"type":"message_start","message":{"usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + R"(,"cache_creation_input_tokens":)" +
         std::to_string(creation) + R"(,"cache_read_input_tokens":)" + std::to_string(read) + "}}}";
}

// message_stop is the only payload that lets a fold end successfully.
const std::string kStop = R"({"type":"message_stop"})";
// The parser drops the text of a block start, so this empty text does not affect the result.
const std::string kText = R"({"type":"text","text":""})";
const std::string kThinking = R"({"type":"thinking","thinking":"","signature":""})";

// The input object is ignored by the parser, so a tool's input comes only from input_json deltas.
std::string tool_use(std::string_view id, std::string_view name) {
  return R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","input":{}})";
}

// Folding rules shown by the rows: content is ordered by block index, whatever the arrival order.
// A delta applies only to an existing block of a matching type. Parse failures are skipped rather
// than fatal. An error event fails the call. Without message_stop the call is incomplete, and once
// it arrives nothing after it is read.
TEST(AnthropicStreamDecoderTest, FoldsEventsIntoTheAnswer) {
  // expected holds the outcome text and the sink fragments, both built by answer or failure.
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    ExpectedOutcome expected;
  };
  // The sink receives only text and thinking fragments: never signatures or tool JSON. Empty
  // fragments are still sent, but blocks left empty are dropped, and a thinking block with only a
  // signature is kept with empty text. A tool whose input is missing or only white space,
  // including U+3000 and U+00A0, gets "{}"; otherwise the input is kept byte for byte, outer
  // spaces included. A repeated start replaces the block, but its earlier fragments stay in the
  // sink. Usage output from a delta replaces the start's count. A second message_start resets all
  // four counts to zero, and the last stop reason wins.
  const Case cases[] = {
      {"blocks in index order, not arrival order",
       {start_block(1, kText), start_block(0, kThinking), text_delta(1, R"("answer")"),
        delta(0, "thinking_delta", "thinking", R"("why")"),
        delta(0, "signature_delta", "signature", R"("sig")"), kStop},
       answer({{ThinkingBlock{"why", "sig"}, TextBlock{"answer"}}, Usage{}, std::nullopt},
              {"text:answer", "thinking:why"})},
      {"deltas that do not fit their block, or have none, change nothing",
       {text_delta(1, R"("early")"), start_block(0, tool_use("toolu_9", "grep")),
        text_delta(0, R"("x")"), delta(0, "thinking_delta", "thinking", R"("y")"),
        delta(0, "signature_delta", "signature", R"("z")"),
        delta(5, "input_json_delta", "partial_json", R"("{}")"), start_block(1, kText),
        start_block(2, kThinking), delta(2, "input_json_delta", "partial_json", R"("{}")"),
        delta(2, "citations_delta", "citation", "{}"), kStop},
       answer({{ToolUseBlock{"toolu_9", "grep", "{}", std::nullopt}}, Usage{}, std::nullopt}, {})},
      {"empty deltas still reach the sink; empty blocks are dropped",
       {start_block(0, kText), text_delta(0, R"("")"), start_block(1, kThinking),
        delta(1, "thinking_delta", "thinking", R"("")"), kStop},
       answer({{}, Usage{}, std::nullopt}, {"text:", "thinking:"})},
      {"thinking keeps a signature only when one arrived",
       {start_block(0, kThinking), delta(0, "signature_delta", "signature", R"("only-sig")"),
        start_block(1, kThinking), delta(1, "thinking_delta", "thinking", R"("unsigned")"),
        start_block(2, R"({"type":"redacted_thinking","data":"opaque"})"),
        start_block(3, R"({"type":"image"})"), kStop},
       answer({{ThinkingBlock{"", "only-sig"}, ThinkingBlock{"unsigned", std::nullopt},
                RedactedThinkingBlock{"opaque"}},
               Usage{},
               std::nullopt},
              {"thinking:unsigned"})},
      {"tool input is kept exactly as it arrived",
       {start_block(0, tool_use("t0", "a")),
        delta(0, "input_json_delta", "partial_json", R"("{\"q\": [1,")"),
        start_block(1, tool_use("t1", "b")),
        delta(1, "input_json_delta", "partial_json", R"(" \n\t")"),
        start_block(2, tool_use("t2", "c")),
        delta(2, "input_json_delta", "partial_json", R"("\u3000\u00a0")"),
        start_block(3, tool_use("t3", "d")),
        delta(3, "input_json_delta", "partial_json", R"("  {\"b\":")"),
        delta(3, "input_json_delta", "partial_json", R"("2}  ")"), kStop},
       answer({{ToolUseBlock{"t0", "a", "{\"q\": [1,", std::nullopt},
                ToolUseBlock{"t1", "b", "{}", std::nullopt},
                ToolUseBlock{"t2", "c", "{}", std::nullopt},
                ToolUseBlock{"t3", "d", "  {\"b\":2}  ", std::nullopt}},
               Usage{},
               std::nullopt},
              {})},
      {"a second start at an index replaces the block",
       {start_block(0, kText), text_delta(0, R"("old")"), start_block(0, tool_use("t1", "f")),
        text_delta(0, R"("lost")"), delta(0, "input_json_delta", "partial_json", R"("{}")"), kStop},
       answer({{ToolUseBlock{"t1", "f", "{}", std::nullopt}}, Usage{}, std::nullopt},
              {"text:old"})},
      {"usage: the delta's output count replaces the start's, nothing is summed",
       {usage_start(10, 1, 3, 5),
        R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{"output_tokens":7}})",
        kStop},
       answer({{}, Usage{10, 7, 3, 5}, StopReason::Kind::ContentFilter}, {})},
      {"usage: deltas without counts keep them; the last reason wins",
       {usage_start(10, 1, 3, 5),
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":null}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":null})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{}})", kStop},
       answer({{}, Usage{10, 1, 3, 5}, StopReason::Kind::MaxTokens}, {})},
      {"usage: a second message_start replaces all four counts",
       {usage_start(10, 1, 3, 5), R"({"type":"message_start","message":{}})", kStop},
       answer({{}, Usage{0, 0, 0, 0}, std::nullopt}, {})},
      {"stop_sequence is passed on as Other",
       {R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})", kStop},
       answer({{}, Usage{}, StopReason::other("stop_sequence")}, {})},
      {"payloads that are no event are skipped",
       {"[DONE]", "", "not json", R"({"type":"message_stop","type":"message_stop"})",
        R"({"type":"error"})", R"({"type":"ping"})", R"({"type":"content_block_stop","index":0})",
        start_block(0, kText), text_delta(0, R"("kept")"), kStop},
       answer({{TextBlock{"kept"}}, Usage{}, std::nullopt}, {"text:kept"})},
      {"message_stop ends the call; what follows is not read",
       {start_block(0, kText), text_delta(0, R"("done")"), kStop, text_delta(0, R"("late")"),
        R"({"type":"error","error":{"message":"late"}})"},
       answer({{TextBlock{"done"}}, Usage{}, std::nullopt}, {"text:done"})},
      {"error event with a message",
       {start_block(0, kText), text_delta(0, R"("par")"),
        R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
        kStop},
       failure(EngineError::api("Anthropic streaming error: Internal server error"), {"text:par"})},
      {"error event without a message",
       {R"({"type":"error","error":{"type":"overloaded_error"}})"},
       failure(EngineError::api("Anthropic streaming error: unknown streaming error"), {})},
      {"error event with a null message",
       {R"({"type":"error","error":{"message":null}})"},
       failure(EngineError::api("Anthropic streaming error: unknown streaming error"), {})},
      {"body ends after the last delta",
       {usage_start(1, 1, 0, 0), start_block(0, kText), text_delta(0, R"("streamed")")},
       failure(EngineError::incomplete_response("Anthropic stream ended before message_stop"),
               {"text:streamed"})},
      {"empty body",
       {},
       failure(EngineError::incomplete_response("Anthropic stream ended before message_stop"), {})},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row's payloads are wrapped into one SSE body and fed as a single piece.
    const auto decoded = decode_pieces({sse_body(row.payloads)});
    // Both the final outcome and the streamed fragments are compared, so a fold that produced the
    // right answer through the wrong fragments still fails.
    EXPECT_EQ(decoded.outcome, row.expected.outcome);
    EXPECT_EQ(decoded.events, row.expected.events);
  }
}

TEST(AnthropicStreamDecoderTest, ErrorTextsDisplayWithTheApiPrefix) {
  // An error object with no message falls back to the unknown-error text.
  const auto decoded = decode_pieces({sse_body({R"({"type":"error","error":{}})"})});
  // The outcome text starts with the kind name "Api", then the error's display prefix, then the
  // streaming message.
  EXPECT_EQ(decoded.outcome, "Api: API error: Anthropic streaming error: unknown streaming error");
}

TEST(AnthropicStreamDecoderTest, LastLineWithoutLineFeedIsRead) {
  // Built by hand instead of with sse_body, so the final data line has no line feed; the decoder
  // must still read it at end of body, giving an answer rather than an incomplete error.
  const auto decoded = decode_pieces({"data: " + start_block(0, kText) +
                                      "\ndata: " + text_delta(0, R"("x")") + "\ndata: " + kStop});
  EXPECT_EQ(decoded.outcome, answer({{TextBlock{"x"}}, Usage{}, std::nullopt}, {}).outcome);
  EXPECT_EQ(decoded.events, std::vector<std::string>{"text:x"});
}

TEST(AnthropicStreamDecoderTest, UnterminatedLineOverTheLimitFails) {
  // The start line is complete and emits no fragment; it only gives the later delta a block to
  // land on.
  const std::string head = "data: " + start_block(0, kText) + "\n";
  // The payload of a text delta whose line never ends.
  const std::string endless =
      "data: " + text_delta(0, "\"" + std::string(kMaxUnterminatedLine, 'a'));
  // The line is only a few dozen bytes longer than kMaxUnterminatedLine, and the first piece takes
  // 65536 of it, so neither piece alone exceeds the limit. The failure therefore shows that the
  // length is counted across pieces.
  const auto decoded = decode_pieces({head, endless.substr(0, 65536), endless.substr(65536)});
  // The expected text states the limit as 1048576 bytes under the Parse kind.
  EXPECT_EQ(decoded.outcome, "Parse: Parse error: stream line longer than 1048576 bytes");
  // Nothing reaches the sink: the start emits nothing and the overlong delta is never parsed.
  EXPECT_TRUE(decoded.events.empty());
}

// Feeding a decoder directly: a closed sink costs nothing but the events.
TEST(AnthropicStreamDecoderTest, GoneReceiverStillGivesTheWholeAnswer) {
  // The decoder owns the sending end; stream is the only receiver.
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  AnthropicStreamDecoder decoder(std::move(events));
  // feed returns an expected bool that stays true while the decoder wants more payloads.
  ASSERT_TRUE(decoder.feed(start_block(0, kText)).value());
  ASSERT_TRUE(decoder.feed(text_delta(0, R"("seen ")")).value());
  { [[maybe_unused]] auto gone = std::move(stream); }
  // Feeding after the receiver is gone still succeeds and still accumulates text.
  ASSERT_TRUE(decoder.feed(text_delta(0, R"("unseen")")).value());
  // message_stop makes feed return false, which tells the caller to stop reading.
  EXPECT_FALSE(decoder.feed(kStop).value());
  // finish joins "seen " and "unseen" into one block, showing that a failed send loses only the
  // fragment, not the text.
  auto response = decoder.finish();
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->content, std::vector<ContentBlock>{TextBlock{"seen unseen"}});
}

// --- Recorded streams ---------------------------------------------------------

// One recorded stream per test, so that the runner spreads them over the cores.
class AnthropicRecordedStreamTest : public ::testing::TestWithParam<anthropic_test::Recording> {};

TEST_P(AnthropicRecordedStreamTest, WholeBodyGivesTheRecordedAnswer) {
  const auto& recording = GetParam();
  // The whole fixture is fed as one piece, and the outcome and fragments are compared with the
  // recording's expectations.
  const auto decoded = decode_pieces({read_fixture(recording.file)});
  EXPECT_EQ(decoded.outcome, recording.expected.outcome);
  EXPECT_EQ(decoded.events, recording.expected.events);
}

// Where the network cuts a body must not matter: every split into two pieces,
// and single bytes, give the same answer and the same fragments.
TEST_P(AnthropicRecordedStreamTest, EverySplitGivesTheSameAnswer) {
  const auto& recording = GetParam();
  const std::string body = read_fixture(recording.file);
  // An empty fixture would make the split loop trivial, so it is refused outright.
  ASSERT_FALSE(body.empty());
  // The bound is inclusive, so both an empty first piece and an empty second piece are tried.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    const auto decoded = decode_pieces({body.substr(0, split), body.substr(split)});
    // ASSERT ends the test at the first bad split, so one fault is reported once instead of once
    // per offset.
    ASSERT_EQ(decoded.outcome, recording.expected.outcome) << "split at " << split;
    ASSERT_EQ(decoded.events, recording.expected.events) << "split at " << split;
  }
  // One string per byte puts a piece boundary inside every line and every multi-byte character.
  std::vector<std::string> bytes;
  for (char byte : body)
    bytes.emplace_back(1, byte);
  const auto decoded = decode_pieces(std::move(bytes));
  EXPECT_EQ(decoded.outcome, recording.expected.outcome) << "single bytes";
  EXPECT_EQ(decoded.events, recording.expected.events) << "single bytes";
}

// Creates one test per recording, named by anthropic_test::test_name, so each recorded stream runs
// and reports separately.
INSTANTIATE_TEST_SUITE_P(Anthropic, AnthropicRecordedStreamTest, ::testing::ValuesIn(recordings()),
                         [](const ::testing::TestParamInfo<anthropic_test::Recording>& param_info) {
                           return anthropic_test::test_name(param_info.param);
                         });

}  // namespace
}  // namespace velmoran::llm
