// The one interface through which the engine reaches every LLM backend.
//
// A provider makes one model call for a conversation and the tools offered to
// the model: while the answer streams in it pushes text and thinking fragments
// into an event sink (`chat_stream`), and it returns the finished answer as an
// `LlmResponse`. Tool calls, signatures, usage and the stop reason arrive only
// in the response; nothing but `TextDelta` and `ThinkingDelta` travels through
// the sink.
//
//   auto [events, stream] = make_unbounded_channel<StreamEvent>();
//   std::jthread printer([stream] { while (auto event = stream.recv()) show(*event); });
//   Result<LlmResponse> answer = provider->chat_stream(messages, tools, std::move(events), token);
//
// Calls block the calling thread until the answer is complete, the call fails
// or `token` is cancelled; a cancelled call returns promptly, and its caller
// tells a cancellation from a failure by checking its own token.
//
// Threading: provider objects never change once built; they are shared through
// `std::shared_ptr<const LlmProvider>` between sessions, turns and sub-agents
// and are called concurrently without a lock. Each call keeps its own state.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/tool_definition.h"

namespace velmoran::llm {

// The next fragment of the answer's visible text.
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};

// The next fragment of the model's reasoning text.
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};

// What a provider pushes into the event sink while it streams, in arrival order.
using StreamEvent = std::variant<TextDelta, ThinkingDelta>;

// Why an answer ended. Each provider client maps its own reason strings onto
// these; a reason it does not know becomes `Other` with the provider's text.
class StopReason {
 public:
  enum class Kind : std::uint8_t {
    EndTurn,        // the model finished its turn
    ToolUse,        // the model stops to have tools run
    MaxTokens,      // the output limit or the context window was reached
    ContentFilter,  // the provider refused or filtered the answer
    PauseTurn,      // the provider paused a long turn
    Other,          // any other reason; `text()` holds the provider's reason string
  };

  // A reason without text; `kind` must not be Other (asserted).
  StopReason(Kind kind) : kind_(kind) { assert(kind != Kind::Other); }  // NOLINT
  // Any other reason, carrying the provider's reason string.
  static StopReason other(std::string text) { return StopReason(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The provider's reason string of an `Other`; empty for every other kind.
  const std::string& text() const { return text_; }

  friend bool operator==(const StopReason&, const StopReason&) = default;

 private:
  StopReason(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The result of one model call.
struct LlmResponse {
  // The answer's blocks (thinking, text and tool_use), in the order the
  // provider client builds them.
  std::vector<ContentBlock> content;
  // The token counts the provider reported for this call, if any.
  std::optional<Usage> usage;
  // Absent when the provider gave no reason.
  std::optional<StopReason> stop_reason;

  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // Makes one model call and returns the finished answer; fragments are not
  // reported. `messages` and `tools` are read during the call only. Blocks
  // until the answer is complete, the call fails or `token` is cancelled.
  // Errors: whatever the implementation reports (`Http`, `Request`,
  // `IncompleteResponse`, `ContextWindowExceeded`, `Api`, `Parse`, ...).
  // Any thread may call it.
  virtual Result<LlmResponse> chat(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools,
                                   const CancellationToken& token) const = 0;

  // As `chat`, and pushes every text and thinking fragment into `events` as it
  // arrives. The call owns `events` and lets go of it before it returns, so a
  // reader of the channel sees it close once every fragment of the call is in
  // (provided the caller kept no other sender). A push into a channel whose
  // receiver is gone is ignored and the call goes on.
  virtual Result<LlmResponse> chat_stream(std::span<const Message> messages,
                                          std::span<const ToolDefinition> tools,
                                          Sender<StreamEvent> events,
                                          const CancellationToken& token) const = 0;

 protected:
  LlmProvider() = default;
  LlmProvider(const LlmProvider&) = default;
  LlmProvider& operator=(const LlmProvider&) = default;
};

// The `chat` of the provider clients: runs `provider.chat_stream` with a fresh
// unbounded channel whose receiver is dropped at once, so the fragments go
// nowhere, and returns that call's result unchanged. Blocks as `chat_stream`.
Result<LlmResponse> default_chat(const LlmProvider& provider, std::span<const Message> messages,
                                 std::span<const ToolDefinition> tools,
                                 const CancellationToken& token);

// `api_base` without its trailing "/"s, ready for a path to be appended.
std::string_view trim_trailing_slashes(std::string_view api_base);

}  // namespace velmoran::llm
