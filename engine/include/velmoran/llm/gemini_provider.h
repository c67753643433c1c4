// The client of Google's Gemini streamGenerateContent API.
//
// One call turns the conversation and the offered tools into one request,
// POSTs it to "<api_base>/models/<model>:streamGenerateContent?alt=sse" (every
// trailing "/" of api_base removed first, the model inserted verbatim) with
// the key in "x-goog-api-key", and decodes the streamed answer with
// gemini_stream.h: answer text goes to the caller's sink as it arrives, and
// the finished answer comes back as an `LlmResponse`. The client never
// reports thinking and never replays it.
//
//   auto provider = std::make_shared<const GeminiProvider>(
//       "https://generativelanguage.googleapis.com/v1beta", key, "gemini-2.5-pro",
//       std::nullopt, client, config::Effort::High);
//   Result<LlmResponse> answer = provider->chat_stream(messages, tools, events, token);
//
// The request body is compact JSON with its keys in this order: "contents"
// (always), "tools" (only when tools are offered), "generationConfig" (only
// with an output limit or an effort other than default), "systemInstruction"
// (only when some system message has text). Nothing else is sent.
//
// Threading: a provider never changes once built and serves any number of
// concurrent calls; each call blocks its caller's thread and keeps its own
// request, buffer and decoder state. The HTTP client is shared with every
// provider of the same time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/llm/gemini_stream.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/tool_definition.h"

namespace velmoran::llm {

// The endpoint; the placeholders are the api_base without its trailing "/"
// and the model.
inline constexpr std::string_view kGeminiStreamUrl = "{}/models/{}:streamGenerateContent?alt=sse";
inline constexpr std::string_view kGeminiApiKeyHeader = "x-goog-api-key";
// Stands in for the signature of a replayed function call that never had
// one (calls made by another provider), which the API would otherwise refuse.
inline constexpr std::string_view kSkipThoughtSignature = "skip_thought_signature_validator";
// Joins the texts of several system messages.
inline constexpr std::string_view kSystemTextSeparator = "\n\n";

// `api_base` without every trailing "/", then "/models/", the model and
// ":streamGenerateContent?alt=sse". Nothing else is changed or escaped.
std::string gemini_stream_url(std::string_view api_base, std::string_view model);

// The arguments text of a tool-use block as the "args" of a function call:
// a JSON object unchanged (key order kept); anything else (empty or blank
// text, text that is not JSON, JSON that is not an object) an empty object.
// Never fails.
json::Json parse_tool_arguments(std::string_view arguments);

// A tool's parameters as "parametersJsonSchema": an object loses its
// top-level "$schema" key, its last key moving into that key's place (inner
// "$schema" keys stay); any other value is passed unchanged.
json::Json gemini_parameters_schema(json::Json parameters);

// The contents of the request, in order:
// - system messages give nothing here;
// - a user message gives a "user" content: a part per text block (empty text
//   included) and per image block ("inlineData"); one empty text part when
//   none results;
// - an assistant message gives a "model" content of its non-empty texts and
//   its tool calls (with their signatures), or nothing when none results;
//   when no call carries a signature, the first gets kSkipThoughtSignature;
// - each tool result of a tool message becomes a "functionResponse" part
//   {"result": content} that joins the last content when its role is "user",
//   else starts a "user" content; is_error is not sent.
// Thinking is dropped everywhere. Never fails.
std::vector<GeminiContent> gemini_contents(std::span<const Message> messages);

// The system instruction: the texts of each system message's text blocks
// concatenated, the non-empty results joined by kSystemTextSeparator, as a
// "user" content with one text part; nothing when no system text remains.
std::optional<GeminiContent> gemini_system_instruction(std::span<const Message> messages);

// One content as JSON: "role", "parts"; each part's present fields in the
// order "text", "functionCall" ("id" when present, "name", "args"),
// "functionResponse" ("id" when present, "name", "response"), "inlineData"
// ("mimeType", "data"), "thoughtSignature"; a part without fields is {}.
json::Json gemini_content_json(const GeminiContent& content);

// The whole request body: "contents", then "tools" (one entry holding the
// "functionDeclarations": "name", "description", "parametersJsonSchema"),
// "generationConfig" ("maxOutputTokens" with a limit, then "thinkingConfig"
// {"thinkingLevel": "low" | "medium" | "high"} for an effort other than
// default) and "systemInstruction", each only when present. Never fails.
json::Json build_gemini_request(std::span<const Message> messages,
                                std::span<const ToolDefinition> tools,
                                std::optional<std::uint32_t> max_tokens, config::Effort effort);

class GeminiProvider final : public LlmProvider {
 public:
  // `api_base` is used as configured apart from its trailing "/"; `api_key`
  // is sent even when empty; no output limit is sent when `max_tokens` is
  // absent; `effort` Default sends no thinking level. `http_client` is the
  // shared client for the provider's time-out and must not be null.
  GeminiProvider(std::string api_base, std::string api_key, std::string model,
                 std::optional<std::uint32_t> max_tokens, std::shared_ptr<HttpClient> http_client,
                 config::Effort effort);

  // `default_chat` over `chat_stream`.
  Result<LlmResponse> chat(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                           const CancellationToken& token) const override;

  // Builds the request, POSTs it and decodes the streamed answer, pushing
  // every text fragment into `events`; releases `events` before it returns.
  // Blocks until the body has ended, the call fails or `token` is cancelled.
  // Errors:
  // - `Request`: the URL or a header could not be used, no connection, a
  //   time-out, the body broke off while streaming, or `token` was cancelled
  //   ({Other, kRequestCancelled});
  // - `Http` for a status outside 200..299, `ContextWindowExceeded` for a 413
  //   or a 400 that says the request was too long;
  // - `Parse` kStreamLineTooLong for an unterminated line over 1 MiB;
  // - `IncompleteResponse` kGeminiStreamIncomplete when the body ended
  //   without a finishReason.
  Result<LlmResponse> chat_stream(std::span<const Message> messages,
                                  std::span<const ToolDefinition> tools, Sender<StreamEvent> events,
                                  const CancellationToken& token) const override;

  // The request body of a call (`build_gemini_request` with this provider's
  // limit and effort).
  json::Json request_body(std::span<const Message> messages,
                          std::span<const ToolDefinition> tools) const;
  // `gemini_stream_url` of this provider's api_base and model.
  std::string endpoint_url() const;
  // The single pair kGeminiApiKeyHeader and the key.
  HeaderList request_headers() const;

 private:
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::optional<std::uint32_t> max_tokens_;
  // Shared with every provider built for the same time-out.
  std::shared_ptr<HttpClient> http_client_;
  config::Effort effort_;
};

}  // namespace velmoran::llm
