/*
 * Tests the streaming decoder for OpenAI-style chat completion chunks, both payload by payload and
 * over whole bodies. Each payload goes to openai_decode_chunk, which folds it into an
 * OpenAiStreamState and sends text and thinking fragments to a channel. openai_finish then turns
 * that state into an LlmResponse or an IncompleteResponse error. decode_openai_stream splits a
 * body source into lines and payloads, and stops reading once the stream is over. The helpers
 * build payloads, feed them in order and drain the channel once at the end, so every test compares
 * both the final state and the full list of events sent.
 */
#include "velmoran/llm/openai_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "llm/openai_test_support.h"

namespace velmoran::llm {
namespace {

using Kind = StopReason::Kind;

// openai_finish gives this message when it has seen neither a finish_reason nor the exact [DONE]
// marker. That covers an empty payload list, text cut off, and an error object that is not
// followed by [DONE].
const std::string kEnded = "OpenAI stream ended before a finish_reason or [DONE]";

// The decoder's state and the sink's contents after a list of payloads.
struct Decoded {
  // Whatever the payloads built up, read back directly so tests can compare whole states with ==.
  OpenAiStreamState state;
  // Every event sent during the run, in order, read once after the last payload.
  std::vector<StreamEvent> events;
  // One flag per payload, in feed order; the tests expect true only for the exact [DONE] payload.
  std::vector<bool> returned;
};

// Runs every payload through the same state and sending end, then drains the receiving end once.
// Events therefore show the whole sequence, not what one payload sent.
Decoded decode_payloads(const std::vector<std::string>& payloads) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  Decoded decoded;
  for (const auto& payload : payloads) {
    decoded.returned.push_back(openai_decode_chunk(decoded.state, payload, events));
  }
  decoded.events = drain(stream);
  return decoded;
}

// Keeps only the final response or error; tests that care about events use decode_payloads.
Result<LlmResponse> finish_payloads(const std::vector<std::string>& payloads) {
  return openai_finish(decode_payloads(payloads).state);
}

// One chunk whose first choice carries `delta` (a JSON object text).
std::string delta_chunk(const std::string& delta) {
  // Gives the first choice index 0 and a null finish_reason, so only the delta's fields change
  // state. For example, delta_chunk(R"({"content":"a"})") appends "a" to the text.
  return R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":null}]})";
}

// The delta is empty, so this payload changes only the stop reason.
std::string finish_chunk(const std::string& reason) {
  return R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})";
}

ToolUseBlock tool_use(std::string id, std::string name, std::string arguments) {
  // Tool calls decoded from this format carry no signature, so the expected blocks built here
  // leave it empty.
  return ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::nullopt};
}

// A body handed out in the given pieces, then its end.
BodyChunkSource pieces_of(std::vector<std::string> pieces) {
  // Hands out the pieces in order and then an empty optional, which marks the end of the body. The
  // counter lives in the mutable lambda, so every call after the last piece returns the end again,
  // and the source never fails.
  return [pieces = std::move(pieces),
          next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (next == pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(pieces[next++]);
  };
}

// What one full decode of a body gave: the response or error, plus the events it sent.
struct Replay {
  Result<LlmResponse> outcome;
  std::vector<StreamEvent> events;
};

// Decodes a body that arrives in the given pieces, so callers choose where the boundaries fall.
Replay replay(std::vector<std::string> pieces) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto outcome = decode_openai_stream(pieces_of(std::move(pieces)), events);
  return {std::move(outcome), drain(stream)};
}

// --- Recorded streams ---------------------------------------------------------

// One instance per recorded stream, so that ctest runs them side by side.
class OpenAiRecordedStreamTest : public ::testing::TestWithParam<std::size_t> {};

// The decoded result must not depend on how the body is cut. It is tried whole, cut in two at
// every position, and one byte per piece. A line or a multi-byte character cut across pieces must
// give the same outcome and events as the intact body. A body of 100 bytes gives 99 two-piece
// runs.
TEST_P(OpenAiRecordedStreamTest, DecodesAlikeWhateverTheSplit) {
  const RecordedStream& expected = recorded_streams()[GetParam()];
  const std::string body = read_fixture(expected.file);
  // With an empty body the split loop would not run, and a missing or empty fixture could pass
  // unnoticed.
  ASSERT_FALSE(body.empty());

  {
    SCOPED_TRACE("one piece");
    const Replay whole = replay({body});
    expect_outcome(whole.outcome, expected);
    EXPECT_EQ(whole.events, expected.events);
  }
  for (std::size_t split = 1; split < body.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const Replay halves = replay({body.substr(0, split), body.substr(split)});
    expect_outcome(halves.outcome, expected);
    EXPECT_EQ(halves.events, expected.events);
    // One failing split says enough; the thousands after it would drown it.
    if (HasFailure()) break;
  }
  {
    SCOPED_TRACE("one byte a piece");
    std::vector<std::string> bytes;
    // Each piece is one byte, so every line and every payload is split at every possible point at
    // once.
    for (char byte : body)
      bytes.emplace_back(1, byte);
    const Replay single = replay(std::move(bytes));
    expect_outcome(single.outcome, expected);
    EXPECT_EQ(single.events, expected.events);
  }
}

// Creates one test per recorded stream by index. The name generator replaces each character that
// is not a letter or digit with an underscore, so "proxy_extras.sse" becomes "proxy_extras_sse",
// which gtest accepts as a parameter name.
INSTANTIATE_TEST_SUITE_P(Fixtures, OpenAiRecordedStreamTest,
                         ::testing::Range(std::size_t{0}, recorded_streams().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           std::string name = recorded_streams()[row.param].file;
                           for (char& letter : name) {
                             if (!std::isalnum(static_cast<unsigned char>(letter))) letter = '_';
                           }
                           return name;
                         });

// The source hands out the body up to and including the [DONE] line in its first call, and fails
// on any later call. The decode must succeed after exactly one call, which shows that nothing
// after the marker is read.
TEST(OpenAiStreamTest, NothingAfterDoneIsAskedFor) {
  const std::string body = read_fixture("proxy_extras.sse");
  const std::string marker = "data: [DONE]\r\n";
  const std::size_t end_of_marker = body.find(marker) + marker.size();
  // The fixture must have bytes after the marker; otherwise stopping early and reading to the end
  // would look the same.
  ASSERT_LT(end_of_marker, body.size());

  // Counts calls to the source; the outcome is only a success if the count stays at 1.
  std::size_t asked = 0;
  BodyChunkSource source = [&]() -> Result<std::optional<std::string>> {
    ++asked;
    if (asked == 1) return std::optional<std::string>(body.substr(0, end_of_marker));
    return RequestError{RequestError::Kind::Body, "read past the end marker"};
  };
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto outcome = decode_openai_stream(source, events);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(*outcome,
            (LlmResponse{{TextBlock{"Short and cut"}}, Usage{25, 3, 0, 0}, Kind::MaxTokens}));
}

// Two ways a body can end the call with an error. A failing source is passed through as a Request
// error that still carries the source's RequestError. A line with no terminator that grows past
// 1048576 bytes is a Parse error; here it is 6 bytes of "data: " plus 2^20 x's.
TEST(OpenAiStreamTest, BodyErrorsEndTheCall) {
  struct Case {
    const char* name;
    BodyChunkSource source;
    EngineError::Kind kind;
    std::string message;
  };
  // Shared by reference with the first source, so its first call gives a payload and every later
  // call fails.
  std::size_t calls = 0;
  const Case cases[] = {
      {"the body breaks off",
       [&]() -> Result<std::optional<std::string>> {
         if (calls++ == 0) return std::optional<std::string>(delta_chunk(R"({"content":"a"})"));
         return RequestError{RequestError::Kind::Body, "transfer closed"};
       },
       EngineError::Kind::Request, ""},
      {"an unterminated line over the limit", pieces_of({"data: " + std::string(1 << 20, 'x')}),
       EngineError::Kind::Parse, "stream line longer than 1048576 bytes"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto [events, stream] = make_unbounded_channel<StreamEvent>();
    auto outcome = decode_openai_stream(row.source, events);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(kind_name(outcome.error().kind()), kind_name(row.kind));
    // A Request error is checked through the RequestError it carries, so the empty message in that
    // row is never used.
    if (row.kind == EngineError::Kind::Request) {
      ASSERT_NE(outcome.error().request(), nullptr);
      EXPECT_EQ(outcome.error().request()->kind, RequestError::Kind::Body);
      EXPECT_EQ(outcome.error().request()->message, "transfer closed");
    } else {
      EXPECT_EQ(outcome.error().message(), row.message);
    }
  }
}

// --- One payload --------------------------------------------------------------

TEST(OpenAiStreamTest, OnlyTheExactMarkerEndsTheStream) {
  // The marker must match byte for byte. Lower case, a trailing blank, a missing bracket, an empty
  // payload or a JSON string all leave the stream open. None of them changes any other field
  // either, because the state must equal a default one with only done set.
  struct Case {
    const char* payload;
    bool ends;
  };
  const Case cases[] = {{"[DONE]", true}, {"[done]", false}, {"[DONE] ", false},
                        {"DONE", false},  {"", false},       {"\"[DONE]\"", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.payload);
    const Decoded decoded = decode_payloads({row.payload});
    EXPECT_EQ(decoded.returned, std::vector<bool>{row.ends});
    EXPECT_EQ(decoded.state.done, row.ends);
    OpenAiStreamState expected;
    expected.done = row.ends;
    EXPECT_EQ(decoded.state, expected);
  }
}

// Gives depth opening brackets and then as many closing ones; nested_arrays(3) is "[[[]]]".
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Any payload the decoder cannot read is rejected as a whole. It returns false, leaves every field
// of a fully filled state as it was, and sends no event. The limit on depth sits between the
// nesting cases. delta_chunk adds four levels (the top object, choices, the choice and the delta),
// so 124 extra arrays make 128 levels and are rejected, while 123 make 127 and are read. Keys the
// decoder reads may appear only once, and a tool call index must be a plain integer within 0 to
// 2^64-1.
TEST(OpenAiStreamTest, UnreadablePayloadsChangeNothingAndSendNothing) {
  // A state with something in every field, so that any change would show.
  const std::vector<std::string> before = {
      delta_chunk(R"({"reasoning_content":"r","content":"t"})"),
      delta_chunk(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f"}}]})"),
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":1}})",
      finish_chunk("stop"),
  };
  const Decoded baseline = decode_payloads(before);
  // The reasoning "r" and the text "t" are the only fragments sent, one event each; the tool call,
  // usage and finish_reason send nothing.
  ASSERT_EQ(baseline.events.size(), 2u);

  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"not JSON", "hello"},
      {"trailing characters", R"({"choices":[]} x)"},
      {"two values", "{} {}"},
      {"empty", ""},
      {"marker in lower case", "[done]"},
      {"choices null", R"({"choices":null})"},
      {"choices an object", R"({"choices":{}})"},
      {"choices given twice", R"({"choices":[],"choices":[]})"},
      {"delta null", R"({"choices":[{"delta":null}]})"},
      {"content a number", delta_chunk(R"({"content":5})")},
      {"content given twice", delta_chunk(R"({"content":"a","content":"b"})")},
      {"reasoning_content an object", delta_chunk(R"({"reasoning_content":{}})")},
      {"finish_reason a number", R"({"choices":[{"delta":{},"finish_reason":1}]})"},
      {"tool_calls an object", delta_chunk(R"({"tool_calls":{}})")},
      {"tool call without index", delta_chunk(R"({"tool_calls":[{"id":"x"}]})")},
      {"index null", delta_chunk(R"({"tool_calls":[{"index":null}]})")},
      {"index negative", delta_chunk(R"({"tool_calls":[{"index":-1}]})")},
      {"index a fraction", delta_chunk(R"({"tool_calls":[{"index":1.5}]})")},
      {"index in exponent form", delta_chunk(R"({"tool_calls":[{"index":1e2}]})")},
      {"index past 2^64 - 1", delta_chunk(R"({"tool_calls":[{"index":18446744073709551616}]})")},
      {"function name a number",
       delta_chunk(R"({"tool_calls":[{"index":0,"function":{"name":7}}]})")},
      {"usage a text", R"({"usage":"lots"})"},
      {"prompt_tokens null", R"({"usage":{"prompt_tokens":null}})"},
      {"cached_tokens negative", R"({"usage":{"prompt_tokens_details":{"cached_tokens":-3}}})"},
      {"record array with a surplus element", R"([[],null,1])"},
      {"nesting 128 deep",
       delta_chunk(R"({"content":"x","provider_specific_fields":)" + nested_arrays(124) + "}")},
      // Read in full before anything is applied: the good content is lost too.
      {"content before a broken tool call",
       delta_chunk(R"({"content":"lost","tool_calls":[{"function":{}}]})")},
  };
  // Each case reuses the same four payloads and then adds the bad one, so any difference from the
  // baseline comes from that last payload alone.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> payloads = before;
    payloads.push_back(row.payload);
    const Decoded decoded = decode_payloads(payloads);
    EXPECT_FALSE(decoded.returned.back());
    EXPECT_EQ(decoded.state, baseline.state);
    EXPECT_EQ(decoded.events, baseline.events);
  }
}

// Payloads at the edges that are still read. Keys the decoder does not list may hold any type and
// may repeat; blanks around the JSON are allowed. A top-level array is read as the record's fields
// in order, so [[[["e"],null]]] gives choices, then the first choice, then a delta whose content
// is "e". Absent or null fields add no text.
TEST(OpenAiStreamTest, ReadablePayloadsAtTheEdges) {
  struct Case {
    const char* name;
    std::string payload;
    std::string text;  // the state's text afterwards
  };
  const Case cases[] = {
      {"unlisted keys of any type are skipped",
       R"({"id":1,"choices":[{"index":"x","logprobs":{},"delta":{"role":7,"content":"a"}}]})", "a"},
      {"an unlisted key given twice",
       R"({"id":"a","id":"b","choices":[{"delta":{"content":"b"}}]})", "b"},
      {"blanks around the value", " \t" + delta_chunk(R"({"content":"c"})") + "\r\n ", "c"},
      {"nesting 127 deep",
       delta_chunk(R"({"content":"d","provider_specific_fields":)" + nested_arrays(123) + "}"),
       "d"},
      {"a record as an array of its fields", R"([[[["e"],null]]])", "e"},
      {"choices absent", R"({"object":"chat.completion.chunk"})", ""},
      {"delta absent", R"({"choices":[{"finish_reason":null}]})", ""},
      {"content null", delta_chunk(R"({"content":null})"), ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Decoded decoded = decode_payloads({row.payload});
    EXPECT_EQ(decoded.state.text, row.text);
  }
}

// Input tokens are prompt_tokens minus cached_tokens, floored at zero, and the cached count is
// kept as its own field. For example, 100 prompt and 30 cached give Usage{70, 20, 0, 30}, while
// 150 cached of 100 give 0 input tokens. Each later usage object replaces the whole earlier one. A
// payload without usage keeps what was there, and a null usage with none before leaves it empty.
// As an array, usage is read as prompt, completion and then the details array.
TEST(OpenAiStreamTest, UsageIsConvertedAndTheLastOneWins) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::optional<Usage> usage;
  };
  const Case cases[] = {
      {"cached tokens are taken off the input",
       {R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
        R"("prompt_tokens_details":{"cached_tokens":30}}})"},
       Usage{70, 20, 0, 30}},
      {"more cached than prompt tokens",
       {R"({"usage":{"prompt_tokens":100,"completion_tokens":20,)"
        R"("prompt_tokens_details":{"cached_tokens":150}}})"},
       Usage{0, 20, 0, 150}},
      {"no details",
       {R"({"usage":{"prompt_tokens":100,"completion_tokens":20}})"},
       Usage{100, 20, 0, 0}},
      {"details null",
       {R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":null}})"},
       Usage{100, 20, 0, 0}},
      {"empty usage", {R"({"usage":{}})"}, Usage{0, 0, 0, 0}},
      {"the largest counts",
       {R"({"usage":{"prompt_tokens":18446744073709551615,)"
        R"("completion_tokens":18446744073709551615}})"},
       Usage{18446744073709551615u, 18446744073709551615u, 0, 0}},
      {"usage as an array of its fields", {R"({"usage":[50,5,[20]]})"}, Usage{30, 5, 0, 20}},
      {"usage null", {R"({"choices":[],"usage":null})"}, std::nullopt},
      {"two usage chunks",
       {R"({"usage":{"prompt_tokens":1}})", R"({"usage":{"prompt_tokens":2}})"},
       Usage{2, 0, 0, 0}},
      {"a later chunk without usage keeps it",
       {R"({"usage":{"prompt_tokens":3}})", delta_chunk(R"({"content":"x"})")},
       Usage{3, 0, 0, 0}},
      {"usage beside a choice",
       {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":4}})"},
       Usage{0, 4, 0, 0}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_payloads(row.payloads).state.usage, row.usage);
  }
}

// Four known reasons map to their kinds. Any other text, including an empty one and a different
// case, is kept as it came, as StopReason::other.
TEST(OpenAiStreamTest, FinishReasonsMapToStopReasons) {
  struct Case {
    std::string finish_reason;
    StopReason stop;
  };
  const Case cases[] = {
      {"stop", Kind::EndTurn},
      {"tool_calls", Kind::ToolUse},
      {"length", Kind::MaxTokens},
      {"content_filter", Kind::ContentFilter},
      {"", StopReason::other("")},
      {"STOP", StopReason::other("STOP")},
      {"function_call", StopReason::other("function_call")},
      {"error", StopReason::other("error")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.finish_reason);
    auto response = finish_payloads({finish_chunk(row.finish_reason)});
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->stop_reason, row.stop);
  }
}

// The null finish_reason in between does not clear "length"; the later "stop" replaces it, and
// [DONE] keeps the last one.
TEST(OpenAiStreamTest, ALaterFinishReasonReplacesAnEarlierOne) {
  auto response =
      finish_payloads({finish_chunk("length"), R"({"choices":[{"delta":{},"finish_reason":null}]})",
                       finish_chunk("stop"), "[DONE]"});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->stop_reason, StopReason(Kind::EndTurn));
}

// "First" means first in the array, not the element whose index field is 0. The second element's
// text and its finish_reason are both ignored.
TEST(OpenAiStreamTest, OnlyTheFirstChoiceCounts) {
  const Decoded decoded =
      decode_payloads({R"({"choices":[{"index":1,"delta":{"content":"first"}},)"
                       R"({"index":0,"delta":{"content":"second"},"finish_reason":"stop"}]})"});
  EXPECT_EQ(decoded.state.text, "first");
  EXPECT_EQ(decoded.state.stop_reason, std::nullopt);
  EXPECT_EQ(decoded.events, (std::vector<StreamEvent>{TextDelta{"first"}}));
}

// Within one delta, the reasoning event is sent before the text event, even though "content" comes
// first in the JSON. Empty strings send no event and leave the state as it was.
TEST(OpenAiStreamTest, ThinkingIsSentBeforeTextAndEmptyFragmentsAreNotSent) {
  const Decoded decoded =
      decode_payloads({delta_chunk(R"({"content":"T","reasoning_content":"R"})"),
                       delta_chunk(R"({"content":"","reasoning_content":""})")});
  EXPECT_EQ(decoded.events, (std::vector<StreamEvent>{ThinkingDelta{"R"}, TextDelta{"T"}}));
  EXPECT_EQ(decoded.state.text, "T");
  EXPECT_EQ(decoded.state.reasoning, "R");
}

// Dropping the receiving end closes the channel. Decoding still returns false for each fragment,
// not an error, and keeps building the state, so the final response has every fragment even though
// none could be sent.
TEST(OpenAiStreamTest, AClosedSinkLosesNoFragment) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  { [[maybe_unused]] auto gone = std::move(stream); }
  OpenAiStreamState state;
  EXPECT_FALSE(openai_decode_chunk(state, delta_chunk(R"({"reasoning_content":"r"})"), events));
  EXPECT_FALSE(openai_decode_chunk(state, delta_chunk(R"({"content":"a"})"), events));
  EXPECT_FALSE(openai_decode_chunk(state, delta_chunk(R"({"content":"b"})"), events));
  EXPECT_TRUE(openai_decode_chunk(state, "[DONE]", events));
  auto response = openai_finish(std::move(state));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content,
            (std::vector<ContentBlock>{ThinkingBlock{"r", std::nullopt}, TextBlock{"ab"}}));
}

// --- Tool calls -------------------------------------------------------------

std::string tool_fragment(const std::string& fields) {
  // Puts the given comma-separated tool call objects into the tool_calls array of one delta.
  return delta_chunk(R"({"tool_calls":[)" + fields + "]}");
}

// Tool call fragments are merged by their index field. Names and arguments are appended ("re" +
// "ad" gives "read"), and a later id replaces the earlier one. An empty id clears it, so a
// generated id is used; a null id or a null function changes nothing. Blank arguments, including
// U+3000, become "{}", and arguments that are not JSON are kept as they came. A call that never
// got a name is dropped. The calls come out in index order, and far-apart indexes still take only
// one stored entry each.
TEST(OpenAiStreamTest, ToolCallsAreAssembledByIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<ContentBlock> content;
  };
  const Case cases[] = {
      {"fragments split anywhere",
       {tool_fragment(R"({"index":0,"id":"call_a","type":"function","function":{"name":"re"}})"),
        tool_fragment(R"({"index":0,"function":{"name":"ad","arguments":"{\"p\":"}})"),
        tool_fragment(R"({"index":0,"function":{"arguments":"1}"}})")},
       {tool_use("call_a", "read", R"({"p":1})")}},
      {"index 1 before index 0",
       {tool_fragment(R"({"index":1,"id":"b","function":{"name":"second"}})"),
        tool_fragment(R"({"index":0,"id":"a","function":{"name":"first"}})")},
       {tool_use("a", "first", "{}"), tool_use("b", "second", "{}")}},
      {"interleaved calls, several fragments in one payload",
       {tool_fragment(R"({"index":0,"id":"a","function":{"name":"f","arguments":"[1"}},)"
                      R"({"index":1,"id":"b","function":{"name":"g","arguments":"[2"}})"),
        tool_fragment(R"({"index":1,"function":{"arguments":"]"}},)"
                      R"({"index":0,"function":{"arguments":"]"}})")},
       {tool_use("a", "f", "[1]"), tool_use("b", "g", "[2]")}},
      {"an empty id erases the earlier one",
       {tool_fragment(R"({"index":0,"id":"call_a","function":{"name":"f"}})"),
        tool_fragment(R"({"index":0,"id":""})")},
       {tool_use(std::string(kGeneratedId), "f", "{}")}},
      {"a null id keeps the earlier one",
       {tool_fragment(R"({"index":0,"id":"call_a","function":{"name":"f"}})"),
        tool_fragment(R"({"index":0,"id":null,"function":null})")},
       {tool_use("call_a", "f", "{}")}},
      {"blank arguments become an empty object",
       {tool_fragment(R"({"index":0,"id":"a","function":{"name":"f","arguments":" \t\n"}})"),
        tool_fragment(
            "{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"\u3000\"}}")},
       {tool_use("a", "f", "{}"), tool_use("b", "g", "{}")}},
      {"arguments that are not JSON are kept",
       {tool_fragment(R"({"index":0,"id":"a","function":{"name":"f","arguments":"{oops"}})")},
       {tool_use("a", "f", "{oops")}},
      {"a call that never got a name is dropped",
       {tool_fragment(R"({"index":0,"id":"a","function":{"arguments":"{}"}})"),
        tool_fragment(R"({"index":1,"id":"b","function":{"name":"g"}})")},
       {tool_use("b", "g", "{}")}},
      {"indexes far apart cost two entries",
       {tool_fragment(R"({"index":18446744073709551615,"id":"z","function":{"name":"last"}})"),
        tool_fragment(R"({"index":0,"id":"a","function":{"name":"first"}})")},
       {tool_use("a", "first", "{}"), tool_use("z", "last", "{}")}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> payloads = row.payloads;
    // Each case ends with a tool_calls finish_reason, so the expected stop reason is ToolUse.
    payloads.push_back(finish_chunk("tool_calls"));
    const Decoded decoded = decode_payloads(payloads);
    // Tool calls are only assembled, never streamed: no fragment sends an event.
    EXPECT_TRUE(decoded.events.empty());
    EXPECT_LE(decoded.state.tool_calls.size(), 2u);
    auto response = openai_finish(decoded.state);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    // No payload here carries usage, so the expected usage is empty.
    const LlmResponse expected{row.content, std::nullopt, Kind::ToolUse};
    EXPECT_EQ(with_generated_ids_checked(*response, expected), expected);
  }
}

// A call with an empty name gives nothing. An empty id gets a fresh generated id, and two such
// calls must get different ones. Empty arguments become "{}", and the block carries no signature.
TEST(OpenAiStreamTest, FinishToolCallGivesEachMissingIdAFreshOne) {
  EXPECT_EQ(finish_tool_call({"call_a", "", "{}"}), std::nullopt);
  const auto first = finish_tool_call({"", "f", "{\"a\":1}"});
  const auto second = finish_tool_call({"", "f", ""});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const auto& first_use = std::get<ToolUseBlock>(*first);
  const auto& second_use = std::get<ToolUseBlock>(*second);
  EXPECT_TRUE(is_generated_id(first_use.id)) << first_use.id;
  EXPECT_TRUE(is_generated_id(second_use.id)) << second_use.id;
  EXPECT_NE(first_use.id, second_use.id);
  EXPECT_EQ(first_use.arguments, "{\"a\":1}");
  EXPECT_EQ(second_use.arguments, "{}");
  EXPECT_EQ(first_use.signature, std::nullopt);
}

// --- Thinking ---------------------------------------------------------------

TEST(OpenAiStreamTest, ThinkingBlocksAndReasoning) {
  const std::string reasoning_ab = delta_chunk(R"({"reasoning_content":"a"})");
  const std::string reasoning_b = delta_chunk(R"({"reasoning_content":"b"})");
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<ContentBlock> content;
    std::vector<StreamEvent> events;
  };
  const std::vector<StreamEvent> streamed_ab{ThinkingDelta{"a"}, ThinkingDelta{"b"}};
  // A signed thinking block takes the streamed reasoning when its own text is empty, and keeps its
  // own text when it has one; the streamed reasoning is then not added a second time. Reasoning
  // that no signed block takes becomes an unsigned block. Blocks without a usable signature,
  // redacted blocks with empty or absent data, and other types add nothing. Unlike a whole
  // payload, an element that fails to convert is skipped alone. An array element reads type,
  // thinking and signature in order. Blocks nested in provider_specific_fields are used only when
  // the delta's own thinking_blocks is absent or null. Inside a block a repeated key keeps its
  // last value.
  const Case cases[] = {
      {"a signed block with empty thinking claims the streamed reasoning",
       {reasoning_ab, reasoning_b,
        delta_chunk(R"({"thinking_blocks":[{"type":"thinking","thinking":"","signature":"s"}]})")},
       {ThinkingBlock{"ab", "s"}},
       streamed_ab},
      {"a signed block repeating the reasoning gives it once",
       {reasoning_ab, reasoning_b,
        delta_chunk(
            R"({"thinking_blocks":[{"type":"thinking","thinking":"ab","signature":"s"}]})")},
       {ThinkingBlock{"ab", "s"}},
       streamed_ab},
      {"a signed block's own text wins over the streamed reasoning",
       {reasoning_ab,
        delta_chunk(
            R"({"thinking_blocks":[{"type":"thinking","thinking":"own","signature":"s"}]})")},
       {ThinkingBlock{"own", "s"}},
       {ThinkingDelta{"a"}}},
      {"a signed block that was never streamed sends nothing",
       {delta_chunk(
           R"({"thinking_blocks":[{"signature":"s","thinking":"quiet","type":"thinking"}]})")},
       {ThinkingBlock{"quiet", "s"}},
       {}},
      {"reasoning without a signed block stays unsigned, before the text",
       {reasoning_ab, delta_chunk(R"({"content":"T"})")},
       {ThinkingBlock{"a", std::nullopt}, TextBlock{"T"}},
       {ThinkingDelta{"a"}, TextDelta{"T"}}},
      {"blocks without a signature or with an empty one add nothing",
       {reasoning_ab, delta_chunk(R"({"thinking_blocks":[{"type":"thinking","thinking":"x"},)"
                                  R"({"type":"thinking","thinking":"y","signature":""},)"
                                  R"({"type":"thinking","thinking":"z","signature":null}]})")},
       {ThinkingBlock{"a", std::nullopt}},
       {ThinkingDelta{"a"}}},
      {"redacted blocks are kept unless empty",
       {delta_chunk(R"({"thinking_blocks":[{"type":"redacted_thinking","data":"d"},)"
                    R"({"type":"redacted_thinking","data":""},{"type":"redacted_thinking"}]})")},
       {RedactedThinkingBlock{"d"}},
       {}},
      {"other block types are dropped",
       {delta_chunk(R"({"thinking_blocks":[{"type":"tool_thought","thinking":"x"}]})")},
       {},
       {}},
      {"elements that do not convert are skipped, the rest are used",
       {delta_chunk(R"({"thinking_blocks":[{"thinking":"no type","signature":"s"},)"
                    R"({"type":5,"signature":"s"},)"
                    R"({"type":"thinking","thinking":"t","signature":7},)"
                    R"({"type":"thinking","thinking":null,"signature":"s"},)"
                    R"(["redacted_thinking","d",1],)"
                    R"(["thinking","arr","sig"]]})")},
       {ThinkingBlock{"arr", "sig"}},
       {}},
      {"only the first signed block claims the reasoning",
       {reasoning_ab, delta_chunk(R"({"thinking_blocks":[{"type":"thinking","signature":"s1"},)"
                                  R"({"type":"thinking","signature":"s2"}]})")},
       {ThinkingBlock{"a", "s1"}, ThinkingBlock{"", "s2"}},
       {ThinkingDelta{"a"}}},
      {"blocks inside provider_specific_fields",
       {delta_chunk(R"({"provider_specific_fields":{"thinking_blocks":)"
                    R"([{"type":"thinking","thinking":"p","signature":"s"}]}})")},
       {ThinkingBlock{"p", "s"}},
       {}},
      {"a null thinking_blocks leaves provider_specific_fields in play",
       {delta_chunk(R"({"thinking_blocks":null,"provider_specific_fields":{"thinking_blocks":)"
                    R"([{"type":"redacted_thinking","data":"p"}]}})")},
       {RedactedThinkingBlock{"p"}},
       {}},
      {"the delta's own blocks win over provider_specific_fields",
       {delta_chunk(R"({"thinking_blocks":[{"type":"redacted_thinking","data":"own"}],)"
                    R"("provider_specific_fields":{"thinking_blocks":)"
                    R"([{"type":"redacted_thinking","data":"nested"}]}})")},
       {RedactedThinkingBlock{"own"}},
       {}},
      {"thinking_blocks as an object is ignored, and so are the nested ones",
       {delta_chunk(R"({"thinking_blocks":{"type":"redacted_thinking","data":"o"},)"
                    R"("provider_specific_fields":{"thinking_blocks":)"
                    R"([{"type":"redacted_thinking","data":"nested"}]}})")},
       {},
       {}},
      {"provider_specific_fields that is no object is ignored",
       {delta_chunk(R"({"provider_specific_fields":[{"thinking_blocks":)"
                    R"([{"type":"redacted_thinking","data":"x"}]}]})")},
       {},
       {}},
      {"a repeated key inside a block keeps its last value",
       {delta_chunk(R"({"provider_specific_fields":{"thinking_blocks":)"
                    R"([{"type":"redacted_thinking","data":"old","data":"new"}]}})")},
       {RedactedThinkingBlock{"new"}},
       {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> payloads = row.payloads;
    // [DONE] is added so that openai_finish succeeds, and the cases compare only content and
    // events.
    payloads.emplace_back("[DONE]");
    const Decoded decoded = decode_payloads(payloads);
    EXPECT_EQ(decoded.events, row.events);
    auto response = openai_finish(decoded.state);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->content, row.content);
  }
}

// --- End of the stream ------------------------------------------------------

TEST(OpenAiStreamTest, EndOfTheStream) {
  // openai_finish succeeds once a finish_reason or [DONE] has been seen. A top-level error object
  // that arrives before any finish_reason turns a later [DONE] into a failure. Its message is the
  // error's message field, or the error itself when it is a string, or else the error's JSON text.
  // Only the first error is kept. An error that arrives after the finish_reason, or beside a
  // choice, does not count as one. An error with no [DONE] after it reports the end of the stream
  // instead.
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    // When set, the call must succeed with exactly this response; when empty, it must fail with
    // IncompleteResponse and the message below.
    std::optional<LlmResponse> response;  // absent: IncompleteResponse
    std::string message;
  };
  const std::string text = delta_chunk(R"({"content":"hi"})");
  const std::string openai_error =
      R"({"error":{"message":"boom","type":"server_error","param":null,"code":null}})";
  const Case cases[] = {
      {"[DONE] alone", {"[DONE]"}, LlmResponse{}, ""},
      {"a finish_reason without [DONE]",
       {text, finish_chunk("stop")},
       LlmResponse{{TextBlock{"hi"}}, std::nullopt, Kind::EndTurn},
       ""},
      {"[DONE] without a finish_reason",
       {text, "[DONE]"},
       LlmResponse{{TextBlock{"hi"}}, std::nullopt, std::nullopt},
       ""},
      {"text and then nothing", {text}, std::nullopt, kEnded},
      {"nothing at all", {}, std::nullopt, kEnded},
      {"an error object and then the end", {text, openai_error}, std::nullopt, kEnded},
      // The mended fault: these used to pass for (empty) successes.
      {"an error object and then [DONE]",
       {openai_error, "[DONE]"},
       std::nullopt,
       "OpenAI stream reported an error: boom"},
      {"text, an error object and then [DONE]",
       {text, openai_error, "[DONE]"},
       std::nullopt,
       "OpenAI stream reported an error: boom"},
      {"an error given as a text",
       {R"({"error":"upstream gone"})", "[DONE]"},
       std::nullopt,
       "OpenAI stream reported an error: upstream gone"},
      {"an error without a message",
       {R"({"error":{"code":502,"metadata":{"provider":"x"}}})", "[DONE]"},
       std::nullopt,
       R"(OpenAI stream reported an error: {"code":502,"metadata":{"provider":"x"}})"},
      {"an error beside empty choices",
       {R"({"choices":[],"error":{"message":"e"}})", "[DONE]"},
       std::nullopt,
       "OpenAI stream reported an error: e"},
      {"the first of two errors is reported",
       {R"({"error":{"message":"first"}})", R"({"error":{"message":"second"}})", "[DONE]"},
       std::nullopt,
       "OpenAI stream reported an error: first"},
      {"an error after the finish_reason does not undo the answer",
       {text, finish_chunk("stop"), openai_error, "[DONE]"},
       LlmResponse{{TextBlock{"hi"}}, std::nullopt, Kind::EndTurn},
       ""},
      {"a null error reports nothing",
       {R"({"choices":[],"error":null})", "[DONE]"},
       LlmResponse{},
       ""},
      {"an error beside a choice is no error object",
       {R"({"error":{"message":"e"},"choices":[{"delta":{},"finish_reason":"error"}]})", "[DONE]"},
       LlmResponse{{}, std::nullopt, StopReason::other("error")},
       ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto outcome = finish_payloads(row.payloads);
    if (row.response) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      EXPECT_EQ(*outcome, *row.response);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), EngineError::Kind::IncompleteResponse);
      EXPECT_EQ(outcome.error().message(), row.message);
    }
  }
}

// Content comes out in a fixed order, whatever order the parts arrived in: blocks from
// thinking_blocks, then unsigned reasoning, then text, then tool calls.
TEST(OpenAiStreamTest, ContentComesInItsFixedOrder) {
  auto response = finish_payloads({
      tool_fragment(R"({"index":0,"id":"a","function":{"name":"f"}})"),
      delta_chunk(R"({"content":"text"})"),
      delta_chunk(R"({"reasoning_content":"loose"})"),
      delta_chunk(R"({"thinking_blocks":[{"type":"redacted_thinking","data":"r"}]})"),
      "[DONE]",
  });
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content, (std::vector<ContentBlock>{
                                   RedactedThinkingBlock{"r"}, ThinkingBlock{"loose", std::nullopt},
                                   TextBlock{"text"}, tool_use("a", "f", "{}")}));
}

}  // namespace
}  // namespace velmoran::llm
