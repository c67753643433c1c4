// Decoding a streamed Anthropic Messages response.
//
// Each server-sent-event payload of the stream is one JSON object tagged by its
// "type"; `parse_anthropic_stream_event` reads it into an `AnthropicStreamEvent`
// that keeps only what the client uses (token counts, block kinds and positions,
// text, thinking, signature and tool-input fragments, tool ids and names, the
// stop reason, the error message). `AnthropicStreamDecoder` folds the events of
// one call into an `LlmResponse`, forwarding each text and thinking fragment to
// the caller's event sink as it is decoded:
//
//   Result<LlmResponse> answer = decode_anthropic_stream(
//       [&] { return response.next_chunk(token); }, std::move(events));
//
// Record rules: keys may come in any order and unknown keys are skipped; a
// listed key given twice, a missing "type" or a second one, a missing required
// field and a value of the wrong kind (counts and indexes are unsigned 64-bit
// integers: no sign, fraction, exponent or null) fail the decode with the JSON
// reader's text. An event, block or delta "type" this client does not know
// decodes to `Other` (tags are compared byte for byte).
//
// Threading: records are plain values. A decoder belongs to one call and is
// used on one thread; nothing here blocks except `decode_anthropic_stream`,
// which waits for the body as its chunk source does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmoran/base/channel.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {

// The `Api` message of an error event; the placeholder is the event's message,
// or kUnknownStreamingError when it carries none.
inline constexpr std::string_view kAnthropicStreamingError = "Anthropic streaming error: {}";
inline constexpr std::string_view kUnknownStreamingError = "unknown streaming error";
// The `IncompleteResponse` message of a body that ended before message_stop.
inline constexpr std::string_view kAnthropicStreamIncomplete =
    "Anthropic stream ended before message_stop";

// --- Records ----------------------------------------------------------------

// The token counts of message_start; a missing count is 0, a null one is an error.
struct AnthropicStartUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  friend bool operator==(const AnthropicStartUsage&, const AnthropicStartUsage&) = default;
};

// The `message` of message_start; a missing `usage` is all zero, a null one an error.
struct AnthropicStreamMessage {
  AnthropicStartUsage usage;
  friend bool operator==(const AnthropicStreamMessage&, const AnthropicStreamMessage&) = default;
};

// The `content_block` of content_block_start. Text and thinking blocks carry
// nothing: their text arrives only as deltas, and so does a tool call's input.
struct AnthropicStreamContentBlock {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Text, Thinking, RedactedThinking, ToolUse, Other> value;
  friend bool operator==(const AnthropicStreamContentBlock&,
                         const AnthropicStreamContentBlock&) = default;
};

// The `delta` of content_block_delta.
struct AnthropicStreamDelta {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    std::string thinking;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct Signature {
    std::string signature;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  // A piece of the tool call's input: JSON text cut at any point.
  struct InputJson {
    std::string partial_json;
    friend bool operator==(const InputJson&, const InputJson&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Text, Thinking, Signature, InputJson, Other> value;
  friend bool operator==(const AnthropicStreamDelta&, const AnthropicStreamDelta&) = default;
};

// The `delta` of message_delta; a null `stop_reason` is absent.
struct AnthropicMessageDeltaFields {
  std::optional<std::string> stop_reason;
  friend bool operator==(const AnthropicMessageDeltaFields&,
                         const AnthropicMessageDeltaFields&) = default;
};

// The `usage` of message_delta; a null `output_tokens` is absent.
struct AnthropicDeltaUsage {
  std::optional<std::uint64_t> output_tokens;
  friend bool operator==(const AnthropicDeltaUsage&, const AnthropicDeltaUsage&) = default;
};

// The `error` of an error event; a null `message` is absent.
struct AnthropicStreamError {
  std::optional<std::string> message;
  friend bool operator==(const AnthropicStreamError&, const AnthropicStreamError&) = default;
};

// One data payload of the stream.
struct AnthropicStreamEvent {
  struct MessageStart {
    AnthropicStreamMessage message;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
  };
  struct ContentBlockStart {
    std::uint64_t index = 0;
    AnthropicStreamContentBlock content_block;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  struct ContentBlockDelta {
    std::uint64_t index = 0;
    AnthropicStreamDelta delta;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct MessageDelta {
    AnthropicMessageDeltaFields delta;
    std::optional<AnthropicDeltaUsage> usage;  // a null `usage` is absent
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };
  struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
  };
  struct Error {
    AnthropicStreamError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // "ping", content_block_stop and every type this client does not know.
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, MessageDelta, MessageStop, Error,
               Other>
      value;
  friend bool operator==(const AnthropicStreamEvent&, const AnthropicStreamEvent&) = default;
};

// Decodes one data payload (without its "data:" prefix). White space may
// surround the one JSON value; anything else after it fails. The record
// reader's array form of a record is accepted as well; a tag given as a
// variant's position number is not. Errors: `Json` with the JSON reader's text
// (for example "missing field `index`", "duplicate field `type`",
// "invalid type: null, expected u64"). Never blocks.
Result<AnthropicStreamEvent> parse_anthropic_stream_event(std::string_view payload);

// --- Folding a stream into a response ----------------------------------------

// The state of one streamed answer.
//
// Blocks are kept in a map keyed by the server's index, so memory grows with
// the blocks that actually arrive, never with the value of an index (an index
// of 2^64 - 1 costs one entry).
class AnthropicStreamDecoder {
 public:
  // `events` receives one `TextDelta` or `ThinkingDelta` per fragment; sends
  // to a channel whose receiver is gone are dropped and decoding goes on. The
  // decoder owns the sender and lets go of it when it is destroyed.
  explicit AnthropicStreamDecoder(Sender<StreamEvent> events);

  // Handles one data payload: empty payloads, "[DONE]" and payloads that do
  // not decode are skipped without a report. Returns true to go on reading,
  // false once message_stop has arrived (the answer is complete; `finish`
  // builds it). Errors: `Api` kAnthropicStreamingError for an error event.
  Result<bool> feed(std::string_view payload);

  // Builds the answer: blocks in ascending index order (empty texts, thinking
  // blocks without thinking and signature, and blocks of unknown kinds left
  // out; a tool call without input gets "{}"), usage always present, the stop
  // reason mapped. Fails with `IncompleteResponse` kAnthropicStreamIncomplete
  // when no message_stop arrived. Consumes the decoder's state.
  Result<LlmResponse> finish();

 private:
  struct TextAccumulator {
    std::string text;
  };
  struct ThinkingAccumulator {
    std::string thinking;
    std::string signature;
  };
  struct RedactedThinkingAccumulator {
    std::string data;
  };
  struct ToolUseAccumulator {
    std::string id;
    std::string name;
    std::string input_json;
  };
  // A block kind this client does not handle; it only holds its place.
  struct OtherAccumulator {};
  using BlockAccumulator =
      std::variant<TextAccumulator, ThinkingAccumulator, RedactedThinkingAccumulator,
                   ToolUseAccumulator, OtherAccumulator>;

  void start_block(std::uint64_t index, AnthropicStreamContentBlock block);
  void apply_delta(std::uint64_t index, AnthropicStreamDelta delta);

  Sender<StreamEvent> events_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, BlockAccumulator> blocks_;
  AnthropicStartUsage usage_;
  bool message_stop_seen_ = false;
};

// The Anthropic stop reason mapped exactly (case-sensitive): "end_turn" EndTurn,
// "tool_use" ToolUse, "max_tokens" and "model_context_window_exceeded"
// MaxTokens, "refusal" ContentFilter, "pause_turn" PauseTurn, anything else
// (the empty text included) Other with the text unchanged.
StopReason map_anthropic_stop_reason(std::string_view reason);

// Reads a whole streamed body with `read_sse_stream` over `next_chunk` and
// folds it with an `AnthropicStreamDecoder`, stopping at message_stop (the rest
// of the body is left unread). Blocks as `next_chunk` does. Errors: the body's
// own (`Request`), `Parse` kStreamLineTooLong, `Api` for an error event,
// `IncompleteResponse` when the body ends before message_stop. `events` is
// released before this returns.
Result<LlmResponse> decode_anthropic_stream(const BodyChunkSource& next_chunk,
                                            Sender<StreamEvent> events);

}  // namespace velmoran::llm
