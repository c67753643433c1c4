#include "velmoran/llm/openai_provider.h"

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmoran/base/utf8.h"
#include "velmoran/llm/openai_stream.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

using json::Json;

// Texts of a message's `Text` blocks, joined with nothing between them.
std::string joined_text(const std::vector<ContentBlock>& content) {
  std::string text;
  for (const auto& block : content) {
    if (const auto* part = std::get_if<TextBlock>(&block)) text += part->text;
  }
  return text;
}

std::optional<Json> system_message(const Message& message) {
  std::string text = joined_text(message.content);
  if (text.empty()) return std::nullopt;
  return Json{{"role", "system"}, {"content", std::move(text)}};
}

Json user_message(const Message& message) {
  Json parts = Json::array();
  bool has_image = false;
  for (const auto& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      parts.push_back(Json{{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      has_image = true;
      std::string url = "data:" + image->mime_type + ";base64," + image->data;
      parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
    }
  }
  // Plain text is the form every compatible server reads; the list of parts
  // is needed only to carry an image.
  Json message_json{{"role", "user"}};
  if (has_image) {
    message_json["content"] = std::move(parts);
  } else {
    message_json["content"] = joined_text(message.content);
  }
  return message_json;
}

Json thinking_blocks_of(const std::vector<ContentBlock>& content) {
  Json blocks = Json::array();
  for (const auto& block : content) {
    if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      // The server checks a replayed block by its signature; an unsigned one
      // would be refused or, worse, taken as the model's own words.
      if (!thinking->signature) continue;
      blocks.push_back(Json{{"type", "thinking"},
                            {"thinking", thinking->thinking},
                            {"signature", *thinking->signature}});
    } else if (const auto* redacted = std::get_if<RedactedThinkingBlock>(&block)) {
      blocks.push_back(Json{{"type", "redacted_thinking"}, {"data", redacted->data}});
    }
  }
  return blocks;
}

std::optional<Json> assistant_message(const Message& message, bool replay) {
  std::string text = joined_text(message.content);
  std::vector<ToolCallRequest> calls = tool_calls_of(message.content);
  // Thinking alone is not an answer the server would accept as a turn.
  if (text.empty() && calls.empty()) return std::nullopt;
  Json message_json{{"role", "assistant"}};
  if (!text.empty()) message_json["content"] = std::move(text);
  if (!calls.empty()) {
    Json tool_calls = Json::array();
    for (auto& call : calls) {
      tool_calls.push_back(Json{{"id", std::move(call.id)},
                                {"type", "function"},
                                {"function", Json{{"name", std::move(call.name)},
                                                  {"arguments", std::move(call.arguments)}}}});
    }
    message_json["tool_calls"] = std::move(tool_calls);
  }
  if (replay) {
    Json blocks = thinking_blocks_of(message.content);
    if (!blocks.empty()) message_json["thinking_blocks"] = std::move(blocks);
  }
  return message_json;
}

std::optional<Json> tool_message(const Message& message) {
  for (const auto& block : message.content) {
    if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
      // Chat Completions has no error flag for a tool result; the text says it.
      return Json{
          {"role", "tool"}, {"content", result->content}, {"tool_call_id", result->tool_call_id}};
    }
  }
  return std::nullopt;
}

// Only the running turn's thinking is replayed: signatures of earlier turns
// are not accepted back by the servers that sign.
std::size_t replay_boundary(std::span<const Message> messages, bool replay_thinking) {
  if (!replay_thinking) return messages.size();
  for (std::size_t position = messages.size(); position > 0; --position) {
    if (messages[position - 1].role == Role::User) return position;
  }
  return 0;
}

// Whether a failed first request was a server refusing "stream_options". The
// body is lower-cased by ASCII only: no other character's Unicode lower case
// yields one of the needle's letters without a combining mark after it, so
// full Unicode lower-casing finds exactly the same matches.
bool refuses_stream_options(const EngineError& error) {
  const auto* http = error.http_status();
  if (error.kind() != EngineError::Kind::Http || http == nullptr || http->status != 400) {
    return false;
  }
  return to_lower_ascii(http->body).find(kStreamOptionsKey) != std::string::npos;
}

}  // namespace

Json openai_request_messages(std::span<const Message> messages, bool replay_thinking) {
  const std::size_t boundary = replay_boundary(messages, replay_thinking);
  Json wire = Json::array();
  for (std::size_t position = 0; position < messages.size(); ++position) {
    const Message& message = messages[position];
    std::optional<Json> converted;
    switch (message.role) {
      case Role::System:
        converted = system_message(message);
        break;
      case Role::User:
        converted = user_message(message);
        break;
      case Role::Assistant:
        converted = assistant_message(message, position >= boundary);
        break;
      case Role::Tool:
        converted = tool_message(message);
        break;
    }
    if (converted) wire.push_back(std::move(*converted));
  }
  return wire;
}

OpenAiProvider::OpenAiProvider(std::string api_base, std::string api_key, std::string model,
                               std::optional<std::uint32_t> max_tokens,
                               std::shared_ptr<HttpClient> http_client, bool compatible,
                               bool replay_thinking, config::Effort effort)
    : api_base_(std::move(api_base)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      max_tokens_(max_tokens),
      http_client_(std::move(http_client)),
      compatible_(compatible),
      replay_thinking_(replay_thinking),
      effort_(effort) {
  assert(http_client_ != nullptr);
}

Json OpenAiProvider::request_body(std::span<const Message> messages,
                                  std::span<const ToolDefinition> tools) const {
  Json body{{"model", model_}};
  body["messages"] = openai_request_messages(messages, replay_thinking_);
  if (!tools.empty()) {
    Json wire_tools = Json::array();
    for (const ToolDefinition& tool : tools) {
      wire_tools.push_back(Json{{"type", "function"},
                                {"function", Json{{"name", tool.name},
                                                  {"description", tool.description},
                                                  {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(wire_tools);
  }
  if (max_tokens_) body[compatible_ ? "max_tokens" : "max_completion_tokens"] = *max_tokens_;
  if (effort_ != config::Effort::Default) body["reasoning_effort"] = config::to_text(effort_);
  body["stream"] = true;
  body[std::string(kStreamOptionsKey)] = Json{{"include_usage", true}};
  return body;
}

std::string OpenAiProvider::endpoint_url() const {
  return std::string(trim_trailing_slashes(api_base_)) + std::string(kChatCompletionsPath);
}

HeaderList OpenAiProvider::request_headers() const {
  return {{"Authorization", "Bearer " + api_key_}};
}

Result<LlmResponse> OpenAiProvider::chat(std::span<const Message> messages,
                                         std::span<const ToolDefinition> tools,
                                         const CancellationToken& token) const {
  return default_chat(*this, messages, tools, token);
}

Result<LlmResponse> OpenAiProvider::chat_stream(std::span<const Message> messages,
                                                std::span<const ToolDefinition> tools,
                                                Sender<StreamEvent> events,
                                                const CancellationToken& token) const {
  Json body = request_body(messages, tools);
  const std::string url = endpoint_url();
  const HeaderList headers = request_headers();
  auto response = post_json_stream(*http_client_, url, headers, body, token);
  // Some compatible servers refuse the usage option outright; without it the
  // answer simply carries no usage. One more try only: a second failure is
  // the server's real answer.
  if (!response && refuses_stream_options(response.error())) {
    body.erase(std::string(kStreamOptionsKey));
    response = post_json_stream(*http_client_, url, headers, body, token);
  }
  if (!response) return std::move(response).error();
  return decode_openai_stream([&] { return response->next_chunk(token); }, events);
}

}  // namespace velmoran::llm
