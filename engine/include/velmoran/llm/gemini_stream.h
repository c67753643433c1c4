// The records of the Gemini streamGenerateContent protocol and the decoder of
// its streamed answer.
//
// A Gemini call's success body is a stream of server-sent events whose data
// payloads are each one `GeminiResponse`. `gemini_decode_chunk` folds one
// payload into the call's `GeminiStreamState` and pushes its answer text into
// the caller's event sink at once; `gemini_finish` turns the state into the
// call's `LlmResponse` once the body has ended:
//
//   Result<LlmResponse> answer = decode_gemini_stream(
//       [&] { return response.next_chunk(token); }, events);
//
// The protocol has no end marker: only the end of the body ends the stream,
// and an answer is complete when some payload carried a "finishReason".
//
// Reading rules of every record below: keys are the camelCase names given at
// each field; keys that are no field are skipped (a part's "thought" flag
// among them, so every text part counts as answer text); a field's key given
// twice fails with "duplicate field `x`", a missing required field with
// "missing field `x`", a value of the wrong type with the JSON reader's
// "invalid type" text. A record may also arrive as an array holding its
// fields in order; a field marked "defaulted" may be left off its end, every
// other field must be there (null for an absent optional one). A payload that
// fails any of these is unreadable and skipped whole by the decoder.
//
// Threading: records are plain values. A state belongs to one call and is
// used on one thread; nothing here blocks except `decode_gemini_stream`,
// which waits for the body as its chunk source does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {

// The `IncompleteResponse` message of a body that ended before any payload
// carried a finishReason.
inline constexpr std::string_view kGeminiStreamIncomplete =
    "Gemini stream ended before a finishReason";
// Prefix of the id a function call gets when the answer gave it none; the 32
// lower-case hexadecimal digits of a random version-4 UUID follow.
inline constexpr std::string_view kGeminiGeneratedCallIdPrefix = "call_";

// The finishReason texts with a stop reason of their own; any other text is
// `Other`, lower-cased.
inline constexpr std::string_view kGeminiFinishStop = "STOP";
inline constexpr std::string_view kGeminiFinishMaxTokens = "MAX_TOKENS";
inline constexpr std::string_view kGeminiContentFilterReasons[] = {
    "SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY",
};

// --- Records shared by the request and the answer ---------------------------

// "functionCall": "id" (optional), "name" (required), "args" (required, any
// JSON value).
struct GeminiFunctionCall {
  std::optional<std::string> id;
  std::string name;
  json::Json args;
  friend bool operator==(const GeminiFunctionCall&, const GeminiFunctionCall&) = default;
};

// "functionResponse": "id" (optional), "name" (required), "response"
// (required, any JSON value).
struct GeminiFunctionResponse {
  std::optional<std::string> id;
  std::string name;
  json::Json response;
  friend bool operator==(const GeminiFunctionResponse&, const GeminiFunctionResponse&) = default;
};

// "inlineData": "mimeType", then "data" (the base64 bytes); both required.
struct GeminiInlineData {
  std::string mime_type;
  std::string data;
  friend bool operator==(const GeminiInlineData&, const GeminiInlineData&) = default;
};

// One part of a content; every field optional, normally one of the first four
// is present. Fields in their wire order: "text", "functionCall",
// "functionResponse", "inlineData", "thoughtSignature".
struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  std::optional<GeminiFunctionResponse> function_response;
  std::optional<GeminiInlineData> inline_data;
  std::optional<std::string> thought_signature;
  friend bool operator==(const GeminiPart&, const GeminiPart&) = default;
};

// "role" ("user" or "model"; defaulted: empty) and "parts" (defaulted: none).
struct GeminiContent {
  std::string role;
  std::vector<GeminiPart> parts;
  friend bool operator==(const GeminiContent&, const GeminiContent&) = default;
};

// --- Records of the answer --------------------------------------------------

// "content" (defaulted: an empty content) and "finishReason" (optional text).
struct GeminiCandidate {
  GeminiContent content;
  std::optional<std::string> finish_reason;
  friend bool operator==(const GeminiCandidate&, const GeminiCandidate&) = default;
};

// "promptTokenCount", "candidatesTokenCount", "cachedContentTokenCount": each
// an unsigned 64-bit integer, defaulted to 0. Other counts are not read.
struct GeminiUsageMetadata {
  std::uint64_t prompt_token_count = 0;
  std::uint64_t candidates_token_count = 0;
  std::uint64_t cached_content_token_count = 0;
  friend bool operator==(const GeminiUsageMetadata&, const GeminiUsageMetadata&) = default;
};

// One payload: "candidates" (required) and "usageMetadata" (optional; null
// counts as absent).
struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  friend bool operator==(const GeminiResponse&, const GeminiResponse&) = default;
};

// Reads one data payload as a `GeminiResponse` under the rules above. White
// space around the JSON value is allowed, anything else after it is not.
// Errors: `Json` with the reader's text ("missing field `candidates`",
// "duplicate field `text`", "trailing characters at line 1 column 3", ...).
Result<GeminiResponse> read_gemini_response(std::string_view payload);

// --- Decoding ---------------------------------------------------------------

// What one streamed answer has delivered so far. Created empty when the
// success response arrives, changed only by `gemini_decode_chunk`, consumed by
// `gemini_finish`.
//
// Invariant: `text` is the concatenation, in order, of every `TextDelta` the
// call has produced, whether or not the receiver took them.
struct GeminiStreamState {
  // The usage of the last payload that carried usageMetadata.
  std::optional<Usage> usage;
  // All answer text, in arrival order.
  std::string text;
  // One `ToolUseBlock` per function-call part, in arrival order.
  std::vector<ContentBlock> tool_uses;
  // The mapped finishReason of the last payload that carried one.
  std::optional<StopReason> stop_reason;
  friend bool operator==(const GeminiStreamState&, const GeminiStreamState&) = default;
};

// "STOP" → EndTurn, "MAX_TOKENS" → MaxTokens, kGeminiContentFilterReasons →
// ContentFilter, compared exactly; any other text → Other holding the text
// lower-cased by Unicode's full case mapping.
StopReason gemini_stop_reason(std::string_view finish_reason);

// The usage a payload reports: input = prompt − cached (0 when cached is the
// larger), output = candidates, cache creation 0, cache read = cached.
Usage gemini_usage(const GeminiUsageMetadata& metadata);

// Applies one data payload to `state`:
// 1. an unreadable payload (see `read_gemini_response`) changes nothing and
//    sends nothing;
// 2. usageMetadata replaces the state's usage (counts are not added up);
// 3. only the first candidate counts; its finishReason replaces the stop
//    reason;
// 4. its parts in order: a non-empty "text" is appended to the state's text
//    and sent as `TextDelta` before the next part is looked at; a
//    "functionCall" adds a `ToolUseBlock` (id as given, even empty, else
//    kGeminiGeneratedCallIdPrefix and a new UUID; arguments the "args" as
//    compact JSON; signature the part's "thoughtSignature"). A part with both
//    gives the text first. Everything else of a part is ignored.
// A send into a sink whose receiver is gone is dropped and decoding goes on.
// Never fails.
void gemini_decode_chunk(GeminiStreamState& state, std::string_view payload,
                         const Sender<StreamEvent>& events);

// The answer: one text block with the state's text when it is not empty,
// then the tool-use blocks in arrival order; usage and stop reason as held.
// Fails with `IncompleteResponse` kGeminiStreamIncomplete when no payload
// carried a finishReason (what was gathered is discarded; its text events
// have been sent).
Result<LlmResponse> gemini_finish(GeminiStreamState state);

// Reads a streamed body to its end through `read_sse_stream`, decodes every
// payload and finishes. Errors: those of `next_chunk` (`Request`), `Parse`
// kStreamLineTooLong, and those of `gemini_finish`. Blocks while `next_chunk`
// does.
Result<LlmResponse> decode_gemini_stream(const BodyChunkSource& next_chunk,
                                         const Sender<StreamEvent>& events);

}  // namespace velmoran::llm
