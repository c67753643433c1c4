// The client of the Anthropic Messages API.
//
// One call sends the conversation and the offered tools as one streamed
// request to "<api_base>/messages" (every trailing "/" of api_base removed
// first) with the headers "x-api-key" and "anthropic-version: 2023-06-01",
// forwards text and thinking fragments while the reply streams in and returns
// the reply's blocks, usage and stop reason (anthropic_stream.h decodes the
// stream).
//
//   auto provider = std::make_shared<const AnthropicProvider>(
//       "https://api.anthropic.com/v1", key, "claude-sonnet-4-5", 16000, client,
//       config::Effort::Default);
//   Result<LlmResponse> answer = provider->chat(messages, tools, token);
//
// The request body is compact JSON with its keys in this order: "model",
// "max_tokens", "stream" (always true), "system" (only when some system
// message has text), "messages", "tools" (only when tools are offered),
// "thinking" and "output_config" (only for an effort other than default).
// Nothing else is sent: no sampling parameters, tool choice or cache markers.
//
// Threading: a provider never changes once built and serves any number of
// concurrent calls; each call blocks its caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/config/config.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/provider.h"

namespace velmoran::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// `api_base` without its trailing "/" (all of them), then "/messages".
std::string anthropic_messages_url(std::string_view api_base);

// The request body for `messages` and `tools`:
// - system: the texts of each system message's text blocks, concatenated; the
//   non-empty results joined by "\n\n";
// - each user message becomes a "user" message of its text and image blocks
//   (a single empty text when it has none);
// - each assistant message keeps its non-empty texts, its thinking blocks
//   that carry a signature, its redacted thinking and its tool calls (input:
//   the arguments read as a JSON object, {} when they are anything else), and
//   is left out when nothing is kept;
// - each tool result joins the last request message when that is a "user"
//   message, else starts one; "is_error" is written only when true;
// - tools as "name", "description", "input_schema";
// - effort low, medium or high adds "thinking" {"type":"adaptive",
//   "display":"summarized"} and "output_config" {"effort": the level}.
// Never fails; never blocks.
json::Json build_anthropic_request(std::string_view model, std::uint32_t max_tokens,
                                   config::Effort effort, std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools);

class AnthropicProvider final : public LlmProvider {
 public:
  // `api_key` is sent verbatim, even when empty; `max_tokens` is the settings'
  // value (the factory passes 16000 when they give none); `http_client` is
  // the shared client for the provider's time-out.
  AnthropicProvider(std::string api_base, std::string api_key, std::string model,
                    std::uint32_t max_tokens, std::shared_ptr<HttpClient> http_client,
                    config::Effort effort);

  // `default_chat` over `chat_stream`.
  Result<LlmResponse> chat(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                           const CancellationToken& token) const override;

  // Sends the request and reads the reply as it streams, pushing every text
  // and thinking fragment into `events`. Errors: `Request` when the request
  // cannot be sent, the connection fails or the body breaks off (also
  // {Other, kRequestCancelled} when `token` is cancelled); `Http` or
  // `ContextWindowExceeded` for a status outside 2xx; `Parse`
  // kStreamLineTooLong; `Api` kAnthropicStreamingError for an error event;
  // `IncompleteResponse` kAnthropicStreamIncomplete when the body ends before
  // message_stop.
  Result<LlmResponse> chat_stream(std::span<const Message> messages,
                                  std::span<const ToolDefinition> tools, Sender<StreamEvent> events,
                                  const CancellationToken& token) const override;

 private:
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::uint32_t max_tokens_;
  // Shared with every provider built for the same time-out.
  std::shared_ptr<HttpClient> http_client_;
  config::Effort effort_;
};

}  // namespace velmoran::llm
