// The provider client for OpenAI Chat Completions and the servers that speak
// it (kinds openai and openai_compatible).
//
// One call turns the conversation and the offered tools into one streamed
// Chat Completions request, POSTs it to api_base + "/chat/completions" with a
// bearer key, and decodes the server-sent events with openai_stream.h: text
// and thinking fragments go to the caller's sink as they arrive, and the
// finished answer comes back as an `LlmResponse`.
//
//   auto provider = std::make_shared<const OpenAiProvider>(
//       "https://api.openai.com/v1", key, "gpt-4.1", 4096, client,
//       /*compatible=*/false, /*replay_thinking=*/false, config::Effort::Default);
//   Result<LlmResponse> answer = provider->chat_stream(messages, tools, events, token);
//
// The two kinds differ in one thing only: a compatible server gets the output
// limit as "max_tokens", OpenAI itself as "max_completion_tokens".
//
// Threading: immutable once built; any number of calls may run at once on any
// threads, each with its own body, buffer and decoder state. The HTTP client
// is shared with every provider of the same time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/tool_definition.h"

namespace velmoran::llm {

// Appended to the api_base (after its trailing "/" are removed).
inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";
// The one request member a server may refuse; the first 400 whose body names
// it (in any letter case) is answered by sending the request again without it.
inline constexpr std::string_view kStreamOptionsKey = "stream_options";

class OpenAiProvider final : public LlmProvider {
 public:
  // `api_base` is used as configured apart from its trailing "/"; `api_key`
  // may be empty (the header is then "Bearer " alone); no output limit is
  // sent when `max_tokens` is absent; `compatible` selects "max_tokens" over
  // "max_completion_tokens"; `replay_thinking` sends signed thinking of the
  // running turn back; `effort` Default sends no "reasoning_effort".
  // `http_client` must not be null.
  OpenAiProvider(std::string api_base, std::string api_key, std::string model,
                 std::optional<std::uint32_t> max_tokens, std::shared_ptr<HttpClient> http_client,
                 bool compatible, bool replay_thinking, config::Effort effort);

  // `default_chat`: `chat_stream` into a sink nobody reads.
  Result<LlmResponse> chat(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                           const CancellationToken& token) const override;

  // Builds the request, POSTs it and decodes the streamed answer; blocks
  // until the answer is complete, the call fails or `token` is cancelled.
  // Errors:
  // - `Request`: the request could not be built or sent, no connection, a
  //   time-out, the body broke off while streaming, or `token` was cancelled
  //   ({Other, kRequestCancelled});
  // - `Http` for a status outside 200..299, `ContextWindowExceeded` for a
  //   400 or 413 that says the request was too long. A 400 whose body
  //   mentions "stream_options" is answered once by the same request without
  //   that member; the second answer, whatever it is, ends the call;
  // - `Parse` kStreamLineTooLong for an unterminated line over 1 MiB;
  // - `IncompleteResponse` kOpenAiStreamEnded or kOpenAiStreamError
  //   (openai_stream.h).
  Result<LlmResponse> chat_stream(std::span<const Message> messages,
                                  std::span<const ToolDefinition> tools, Sender<StreamEvent> events,
                                  const CancellationToken& token) const override;

  // The request body for `messages` and `tools`, keys in wire order: model,
  // messages, tools (only when there are tools), max_completion_tokens or
  // max_tokens (only with a limit), reasoning_effort (only for an effort
  // other than Default), stream, stream_options. Never fails.
  json::Json request_body(std::span<const Message> messages,
                          std::span<const ToolDefinition> tools) const;
  // api_base without its trailing "/", then kChatCompletionsPath.
  std::string endpoint_url() const;
  // The single pair "Authorization": "Bearer " + api_key.
  HeaderList request_headers() const;

 private:
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::optional<std::uint32_t> max_tokens_;
  // Shared with every provider built for the same time-out.
  std::shared_ptr<HttpClient> http_client_;
  bool compatible_;
  bool replay_thinking_;
  config::Effort effort_;
};

// The messages of a Chat Completions request, in order; a message may give
// none (a system message without text, an assistant message without text or
// tool calls, a tool message without a tool result). Signed thinking blocks
// of assistant messages after the last user message are sent back as
// "thinking_blocks" when `replay_thinking` is true. Never fails.
json::Json openai_request_messages(std::span<const Message> messages, bool replay_thinking);

}  // namespace velmoran::llm
