/*
 * Turns the engine's message history and tool list into the JSON body of a Gemini request.
 * Messages are first mapped to GeminiContent records by role. System text goes to a separate
 * systemInstruction, user messages keep text and images, and assistant messages keep non-empty
 * text and function calls. Tool results are folded into user turns as functionResponse parts.
 * part_json and gemini_content_json then serialise those records, and build_gemini_request adds
 * tool declarations and generationConfig only when there is something to put in them.
 */
#include <string>
#include <utility>
#include <vector>

#include "velmoran/llm/gemini_provider.h"

namespace velmoran::llm {
namespace {

using json::Json;

constexpr std::string_view kUserRole = "user";
constexpr std::string_view kModelRole = "model";
constexpr std::string_view kSchemaKey = "$schema";
constexpr std::string_view kResultKey = "result";

GeminiPart text_part(std::string text) {
  GeminiPart part;
  part.text = std::move(text);
  return part;
}

GeminiContent user_content(const Message& message) {
  // Text and image blocks become parts in message order; other block kinds are dropped. A user
  // message holding no text or image ends up as one empty text part.
  GeminiContent content{std::string(kUserRole), {}};
  for (const ContentBlock& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      content.parts.push_back(text_part(text->text));
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      GeminiPart part;
      part.inline_data = GeminiInlineData{image->mime_type, image->data};
      content.parts.push_back(std::move(part));
    }
  }
  // The API refuses a content without parts.
  if (content.parts.empty()) content.parts.push_back(text_part(std::string()));
  return content;
}

// Returns nullopt when the turn has neither non-empty text nor a tool call, so gemini_contents
// leaves the turn out rather than sending an empty model content.
std::optional<GeminiContent> model_content(const Message& message) {
  GeminiContent content{std::string(kModelRole), {}};
  for (const ContentBlock& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      // An empty text says nothing; a turn of only a tool call stays just that.
      if (!text->text.empty()) content.parts.push_back(text_part(text->text));
    } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      GeminiPart part;
      part.function_call =
          GeminiFunctionCall{use->id, use->name, parse_tool_arguments(use->arguments)};
      // The signature stays on the call's own part, so a replayed call carries the signature it
      // was received with.
      part.thought_signature = use->signature;
      content.parts.push_back(std::move(part));
    }
  }
  if (content.parts.empty()) return std::nullopt;

  // Thinking models refuse a replayed turn whose function calls carry no
  // signature at all (calls made by another provider, or before thinking was
  // on); the placeholder on the first call lets such a history through. A
  // turn with any signed call is left as it was: its signatures are real.
  GeminiPart* first_call = nullptr;
  // Example: calls A and B, both unsigned, give A the placeholder and leave B as it is. If B alone
  // is signed, neither part changes.
  bool any_signed = false;
  for (GeminiPart& part : content.parts) {
    if (!part.function_call) continue;
    if (first_call == nullptr) first_call = &part;
    any_signed = any_signed || part.thought_signature.has_value();
  }
  if (first_call != nullptr && !any_signed) {
    first_call->thought_signature = std::string(kSkipThoughtSignature);
  }
  return content;
}

GeminiPart function_response_part(const ToolResultBlock& result) {
  Json response = Json::object();
  // The tool output is wrapped as {"result": content}, so the response field is always a JSON
  // object.
  response[kResultKey] = result.content;
  GeminiPart part;
  part.function_response =
      GeminiFunctionResponse{result.tool_call_id, result.tool_name, std::move(response)};
  return part;
}

// Only the fields that are set are written. An empty text part still yields "text": "", because
// the optional holds a value.
Json part_json(const GeminiPart& part) {
  Json object = Json::object();
  if (part.text) object["text"] = *part.text;
  if (part.function_call) {
    Json call = Json::object();
    if (part.function_call->id) call["id"] = *part.function_call->id;
    call["name"] = part.function_call->name;
    call["args"] = part.function_call->args;
    object["functionCall"] = std::move(call);
  }
  if (part.function_response) {
    Json response = Json::object();
    if (part.function_response->id) response["id"] = *part.function_response->id;
    response["name"] = part.function_response->name;
    response["response"] = part.function_response->response;
    object["functionResponse"] = std::move(response);
  }
  if (part.inline_data) {
    Json data = Json::object();
    data["mimeType"] = part.inline_data->mime_type;
    data["data"] = part.inline_data->data;
    object["inlineData"] = std::move(data);
  }
  if (part.thought_signature) object["thoughtSignature"] = *part.thought_signature;
  return object;
}

// Default gives no level, so build_gemini_request writes no thinkingConfig. The final return
// covers values outside the listed enumerators.
std::optional<std::string_view> thinking_level(config::Effort effort) {
  switch (effort) {
    case config::Effort::Default:
      return std::nullopt;
    case config::Effort::Low:
      return "low";
    case config::Effort::Medium:
      return "medium";
    case config::Effort::High:
      return "high";
  }
  return std::nullopt;
}

Json function_declarations(std::span<const ToolDefinition> tools) {
  Json declarations = Json::array();
  for (const ToolDefinition& tool : tools) {
    Json declaration = Json::object();
    declaration["name"] = tool.name;
    declaration["description"] = tool.description;
    // Tool parameter schemas go out with any top-level "$schema" key removed by
    // gemini_parameters_schema.
    declaration["parametersJsonSchema"] = gemini_parameters_schema(tool.parameters);
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

}  // namespace

// Relies on kGeminiStreamUrl holding two "{}" placeholders, filled first with the base and then
// with the model.
std::string gemini_stream_url(std::string_view api_base, std::string_view model) {
  api_base = trim_trailing_slashes(api_base);
  // Both placeholders are located in the pattern, never in what was filled
  // in, so a base or model holding "{}" cannot shift the second one.
  std::string url;
  std::string_view pattern = kGeminiStreamUrl;
  // Trace for a pattern "{}/m/{}:x", base "b//" and model "m1". Trimming leaves "b". The first
  // placeholder gives "b" and leaves "/m/{}:x". The second appends "/m/m1" and leaves ":x". The
  // result is "b/m/m1:x".
  for (std::string_view value : {api_base, model}) {
    const std::size_t at = pattern.find("{}");
    url.append(pattern.substr(0, at));
    url.append(value);
    pattern.remove_prefix(at + 2);
  }
  url.append(pattern);
  return url;
}

// Invalid JSON and non-object values both fall back to an empty object. For example, "" and "[1]"
// each give {}.
json::Json parse_tool_arguments(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (parsed.has_value() && parsed->is_object()) return std::move(parsed).value();
  return Json::object();
}

// Non-object schemas and objects without "$schema" are returned unchanged.
json::Json gemini_parameters_schema(json::Json parameters) {
  if (!parameters.is_object()) return parameters;
  // Entries are read by position, so this depends on the Json object keeping its keys in insertion
  // order.
  const Json::object_t::Container& entries = parameters.get_ref<const Json::object_t&>();
  std::size_t schema_idx = 0;
  while (schema_idx < entries.size() && entries[schema_idx].first != kSchemaKey)
    ++schema_idx;
  if (schema_idx == entries.size()) return parameters;
  // The removal swaps the last key into the removed one's place rather than
  // shifting the others, so the declared schema keeps that order.
  const std::size_t last_idx = entries.size() - 1;
  // Example: keys type, $schema, properties, required. $schema sits at index 1 and the last index
  // is 3. The loop writes type, then required (moved from the end into slot 1), then properties.
  Json schema = Json::object();
  for (std::size_t entry_idx = 0; entry_idx < last_idx; ++entry_idx) {
    const auto& [key, value] = entry_idx == schema_idx ? entries[last_idx] : entries[entry_idx];
    schema[key] = value;
  }
  return schema;
}

// System messages are skipped here because gemini_system_instruction collects them. Assistant
// turns with nothing to send are dropped.
std::vector<GeminiContent> gemini_contents(std::span<const Message> messages) {
  std::vector<GeminiContent> contents;
  for (const Message& message : messages) {
    switch (message.role) {
      case Role::System:
        break;
      case Role::User:
        contents.push_back(user_content(message));
        break;
      case Role::Assistant:
        if (auto content = model_content(message)) contents.push_back(std::move(*content));
        break;
      case Role::Tool:
        // Blocks of a tool message other than results are ignored.
        for (const ContentBlock& block : message.content) {
          const auto* result = std::get_if<ToolResultBlock>(&block);
          if (result == nullptr) continue;
          // Results of one round go back as one user turn, beside the user's
          // own text when a user message came last.
          if (!contents.empty() && contents.back().role == kUserRole) {
            contents.back().parts.push_back(function_response_part(*result));
          } else {
            contents.push_back(
                GeminiContent{std::string(kUserRole), {function_response_part(*result)}});
          }
        }
        break;
    }
  }
  return contents;
}

// Text blocks of each system message are concatenated, and messages whose text is empty are
// skipped. The rest are joined with kSystemTextSeparator, so "A", "" and "B" give "A", the
// separator, then "B".
std::optional<GeminiContent> gemini_system_instruction(std::span<const Message> messages) {
  std::string joined;
  bool any = false;
  for (const Message& message : messages) {
    if (message.role != Role::System) continue;
    std::string text;
    for (const ContentBlock& block : message.content) {
      if (const auto* part = std::get_if<TextBlock>(&block)) text += part->text;
    }
    if (text.empty()) continue;
    if (any) joined += kSystemTextSeparator;
    joined += text;
    any = true;
  }
  if (!any) return std::nullopt;
  // The instruction content is labelled with the user role, like the turns built in
  // gemini_contents.
  return GeminiContent{std::string(kUserRole), {text_part(std::move(joined))}};
}

json::Json gemini_content_json(const GeminiContent& content) {
  Json parts = Json::array();
  for (const GeminiPart& part : content.parts)
    parts.push_back(part_json(part));
  Json object = Json::object();
  object["role"] = content.role;
  object["parts"] = std::move(parts);
  return object;
}

// Keys are written in the order contents, tools, generationConfig, systemInstruction. Any key
// other than contents is omitted when it has nothing to carry.
json::Json build_gemini_request(std::span<const Message> messages,
                                std::span<const ToolDefinition> tools,
                                std::optional<std::uint32_t> max_tokens, config::Effort effort) {
  Json contents = Json::array();
  for (const GeminiContent& content : gemini_contents(messages)) {
    contents.push_back(gemini_content_json(content));
  }
  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (!tools.empty()) {
    Json tool = Json::object();
    tool["functionDeclarations"] = function_declarations(tools);
    // tools is an array holding one object, which lists every function declaration.
    body["tools"] = Json::array();
    body["tools"].push_back(std::move(tool));
  }
  const std::optional<std::string_view> level = thinking_level(effort);
  // A max_tokens of 0 still counts as set and is written as maxOutputTokens 0. For example, 1024
  // with Default effort gives {"maxOutputTokens":1024} and no thinkingConfig.
  if (max_tokens || level) {
    Json config = Json::object();
    if (max_tokens) config["maxOutputTokens"] = *max_tokens;
    if (level) {
      Json thinking = Json::object();
      thinking["thinkingLevel"] = *level;
      config["thinkingConfig"] = std::move(thinking);
    }
    body["generationConfig"] = std::move(config);
  }
  // Written only when some system message had non-empty text.
  if (auto system = gemini_system_instruction(messages)) {
    body["systemInstruction"] = gemini_content_json(*system);
  }
  return body;
}

}  // namespace velmoran::llm
