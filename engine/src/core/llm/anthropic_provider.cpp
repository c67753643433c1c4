/*
 * Sends a conversation to the Anthropic Messages API and turns the streamed answer into an
 * LlmResponse. chat_stream builds the request body, posts it with the key and version headers, and
 * hands each body chunk to the stream decoder, which forwards deltas to `events`. chat goes
 * through default_chat with this provider.
 */
#include "velmoran/llm/anthropic_provider.h"

#include <utility>

#include "velmoran/llm/anthropic_stream.h"

namespace velmoran::llm {

std::string anthropic_messages_url(std::string_view api_base) {
  // Trailing slashes are dropped first, so a base such as api/v1/ still yields api/v1/messages
  // with a single slash.
  std::string url(trim_trailing_slashes(api_base));
  url += "/messages";
  return url;
}

AnthropicProvider::AnthropicProvider(std::string api_base, std::string api_key, std::string model,
                                     std::uint32_t max_tokens,
                                     std::shared_ptr<HttpClient> http_client, config::Effort effort)
    : api_base_(std::move(api_base)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens),
      http_client_(std::move(http_client)),
      effort_(effort) {}

Result<LlmResponse> AnthropicProvider::chat(std::span<const Message> messages,
                                            std::span<const ToolDefinition> tools,
                                            const CancellationToken& token) const {
  return default_chat(*this, messages, tools, token);
}

Result<LlmResponse> AnthropicProvider::chat_stream(std::span<const Message> messages,
                                                   std::span<const ToolDefinition> tools,
                                                   Sender<StreamEvent> events,
                                                   const CancellationToken& token) const {
  const json::Json body = build_anthropic_request(model_, max_tokens_, effort_, messages, tools);
  const HeaderList headers{{"x-api-key", api_key_},
                           {"anthropic-version", std::string(kAnthropicVersion)}};
  // A failed post returns its error here, before any decoding starts.
  auto response = VELMORAN_TRY(
      post_json_stream(*http_client_, anthropic_messages_url(api_base_), headers, body, token));
  // The chunk source captures response by reference; it stays valid because decoding finishes
  // before response goes out of scope.
  return decode_anthropic_stream([&] { return response.next_chunk(token); }, std::move(events));
}

}  // namespace velmoran::llm
