/*
 * GeminiProvider keeps its endpoint base, key, model, token cap, effort and a shared HTTP client,
 * and answers each chat with one streamed POST. chat hands itself to default_chat. chat_stream
 * gets the URL, headers and body from endpoint_url, request_headers and request_body, posts them
 * through post_json_stream, and feeds the body chunk by chunk into decode_gemini_stream. That
 * decoder sends events to the sink as they arrive and returns the assembled LlmResponse.
 */
#include "velmoran/llm/gemini_provider.h"

#include <utility>

namespace velmoran::llm {

GeminiProvider::GeminiProvider(std::string api_base, std::string api_key, std::string model,
                               std::optional<std::uint32_t> max_tokens,
                               std::shared_ptr<HttpClient> http_client, config::Effort effort)
    : api_base_(std::move(api_base)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens),
      http_client_(std::move(http_client)),
      effort_(effort) {}

Result<LlmResponse> GeminiProvider::chat(std::span<const Message> messages,
                                         std::span<const ToolDefinition> tools,
                                         const CancellationToken& token) const {
  return default_chat(*this, messages, tools, token);
}

Result<LlmResponse> GeminiProvider::chat_stream(std::span<const Message> messages,
                                                std::span<const ToolDefinition> tools,
                                                Sender<StreamEvent> events,
                                                const CancellationToken& token) const {
  // Held here, not in the parameter, so the channel closes for its reader as
  // this call returns, whatever the caller's rules for destroying arguments.
  const Sender<StreamEvent> sink = std::move(events);
  // A transport failure or a non-2xx status returns here, before any event reaches the sink.
  auto response = VELMORAN_TRY(post_json_stream(*http_client_, endpoint_url(), request_headers(),
                                                request_body(messages, tools), token));
  // The lambda borrows the local response and passes the caller's token, so a cancellation also
  // stops each chunk read.
  return decode_gemini_stream([&] { return response.next_chunk(token); }, sink);
}

json::Json GeminiProvider::request_body(std::span<const Message> messages,
                                        std::span<const ToolDefinition> tools) const {
  return build_gemini_request(messages, tools, max_tokens_, effort_);
}

std::string GeminiProvider::endpoint_url() const {
  return gemini_stream_url(api_base_, model_);
}

HeaderList GeminiProvider::request_headers() const {
  // The key is sent only as a header; endpoint_url is built from the base and model without it.
  return {HttpHeader{std::string(kGeminiApiKeyHeader), api_key_}};
}

}  // namespace velmoran::llm
