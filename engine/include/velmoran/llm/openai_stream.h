// Decoding a streamed OpenAI Chat Completions answer.
//
// Every "data" payload of the stream goes, in arrival order, to
// `openai_decode_chunk`, which folds it into the call's `OpenAiStreamState` and
// pushes the text and thinking fragments it carries into the caller's event
// sink at once. When the stream is over, `openai_finish` turns the state into
// the call's `LlmResponse`. Besides the standard chunk fields the decoder reads
// the two thinking extensions of OpenAI-compatible servers: "reasoning_content"
// deltas and signed "thinking_blocks" (in the delta itself or inside its
// "provider_specific_fields").
//
//   OpenAiStreamState state;
//   for (std::string_view payload : payloads)
//     if (openai_decode_chunk(state, payload, events)) break;
//   Result<LlmResponse> answer = openai_finish(std::move(state));
//
// `decode_openai_stream` is that loop over a body read piece by piece; the
// OpenAI client runs it on the HTTP response, tests and benchmarks on bytes
// held in memory.
//
// Threading: a state belongs to one provider call and is used on one thread;
// nothing here blocks except `decode_openai_stream` while it waits for the body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {

// The payload that ends a Chat Completions stream, compared exactly.
inline constexpr std::string_view kOpenAiDoneMarker = "[DONE]";
// The body ended before the end marker and before any finish_reason.
inline constexpr std::string_view kOpenAiStreamEnded =
    "OpenAI stream ended before a finish_reason or [DONE]";
// The server put an error object (a payload with "error" and no "choices") in
// the stream and then ended it without any finish_reason; the placeholder is
// the error's "message", or the error value as compact JSON when it has none.
inline constexpr std::string_view kOpenAiStreamError = "OpenAI stream reported an error: {}";
// Prefix of the id a tool call gets when the server sent none; 32 lower-case
// hexadecimal digits of a random version-4 UUID follow.
inline constexpr std::string_view kGeneratedToolCallIdPrefix = "call_";
// The arguments of a tool call whose arguments text is empty or blank.
inline constexpr std::string_view kEmptyToolArguments = "{}";

// One tool call as its fragments have built it so far.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const PartialToolCall&, const PartialToolCall&) = default;
};

// The accumulator of one streamed answer; created empty, updated only by
// `openai_decode_chunk`, consumed by `openai_finish`.
struct OpenAiStreamState {
  // The last usage reported, converted.
  std::optional<Usage> usage;
  // Every non-empty "content" fragment, concatenated.
  std::string text;
  // Content blocks made from signed and redacted thinking blocks, in arrival order.
  std::vector<ContentBlock> blocks;
  // "reasoning_content" fragments not yet claimed by a signed thinking block.
  std::string reasoning;
  // The tool calls, keyed by the fragments' "index". The index is a key, not
  // a position: a server that sends index 4000000000 gets one entry, not four
  // billion empty ones, so memory grows with the fragments received and never
  // with an index's value. Entries that a position list would have added empty
  // in between are dropped at the end anyway (no name), so the result is the
  // same as that of a list grown to index + 1 entries.
  std::map<std::uint64_t, PartialToolCall> tool_calls;
  // From the last "finish_reason".
  std::optional<StopReason> stop_reason;
  // The end marker was seen.
  bool done = false;
  // The text of the first error object a payload without "choices" carried.
  std::optional<std::string> stream_error;

  friend bool operator==(const OpenAiStreamState&, const OpenAiStreamState&) = default;
};

// Folds one data payload (as the line reader delivers it) into `state` and
// pushes its fragments into `events`: per payload a `ThinkingDelta` for
// "reasoning_content" before a `TextDelta` for "content", each fragment
// appended to the state before it is sent. A send into a sink whose receiver
// is gone is dropped. Returns true when `data` is exactly "[DONE]", false
// otherwise. Never fails: a payload that does not read as a chunk (not JSON,
// trailing characters, a listed key of the wrong type or given twice, null
// "choices" or "delta", a tool-call fragment without "index", a count that is
// not an integer from 0 to 2^64 - 1, nesting 128 deep, an empty payload)
// changes nothing and sends nothing.
bool openai_decode_chunk(OpenAiStreamState& state, std::string_view data,
                         const Sender<StreamEvent>& events);

// The answer the stream gave: the thinking blocks, then the unclaimed
// reasoning as one unsigned `Thinking` block, then the text, then the tool
// calls in index order (see `finish_tool_call`); usage and stop reason as held.
// Errors, both `IncompleteResponse` (which the retry wrapper tries again):
// - kOpenAiStreamEnded when neither "[DONE]" nor a finish_reason came;
// - kOpenAiStreamError when "[DONE]" came but no finish_reason did, and a
//   payload carried an error object instead: a stream that failed on the
//   server must not pass for an empty answer.
Result<LlmResponse> openai_finish(OpenAiStreamState state);

// One assembled tool call as a `ToolUse` block, or nothing when it has no
// name. An empty id becomes kGeneratedToolCallIdPrefix and a new random UUID;
// arguments that are empty or only Unicode white space become
// kEmptyToolArguments, others are kept as they are (not checked to be JSON).
std::optional<ContentBlock> finish_tool_call(PartialToolCall entry);

// Reads a streamed body to the end marker or to its end through
// `read_sse_stream`, decodes every payload and finishes. The rest of a body
// after "[DONE]" is never asked for. Errors: those of `next_chunk` (`Request`),
// `Parse` kStreamLineTooLong, and those of `openai_finish`. Blocks while
// `next_chunk` does.
Result<LlmResponse> decode_openai_stream(const BodyChunkSource& next_chunk,
                                         const Sender<StreamEvent>& events);

}  // namespace velmoran::llm
