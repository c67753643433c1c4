/*
 * Builds the JSON body of a streaming Messages API request from the engine's messages and tool
 * definitions. System messages are lifted into the top-level system field. User, assistant and
 * tool messages become user and assistant entries, with tool results folded into user entries and
 * blocks the API would refuse dropped or replaced. build_anthropic_request ties the parts together
 * and adds adaptive thinking when an effort is set.
 */
#include <string>
#include <utility>

#include "velmoran/llm/anthropic_provider.h"

namespace velmoran::llm {
namespace {

using json::Json;

Json text_block(std::string_view text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

// The data is sent as it is, as the base64 payload, under the image's MIME type.
Json image_block(const ImageBlock& image) {
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = image.mime_type;
  source["data"] = image.data;
  Json block = Json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

// Dereferences the signature, so callers must pass only thinking that carries one, as
// assistant_content does.
Json thinking_block(const ThinkingBlock& thinking) {
  Json block = Json::object();
  block["type"] = "thinking";
  block["thinking"] = thinking.thinking;
  block["signature"] = *thinking.signature;
  return block;
}

Json redacted_thinking_block(const RedactedThinkingBlock& redacted) {
  Json block = Json::object();
  block["type"] = "redacted_thinking";
  block["data"] = redacted.data;
  return block;
}

// The API takes a tool call's input only as an object; arguments the model
// wrote as anything else are replayed as a call without arguments.
Json tool_input(std::string_view arguments) {
  // So text such as [1,2], null, or anything that fails to parse all become {}.
  auto parsed = json::parse(arguments);
  if (parsed.has_value() && parsed->is_object()) return std::move(parsed).value();
  return Json::object();
}

Json tool_use_block(const ToolUseBlock& use) {
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = use.id;
  block["name"] = use.name;
  block["input"] = tool_input(use.arguments);
  return block;
}

// The tool name is not sent, so the result is tied to its call by id alone; is_error is written
// only when set.
Json tool_result_block(const ToolResultBlock& result) {
  Json block = Json::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = result.tool_call_id;
  block["content"] = result.content;
  if (result.is_error) block["is_error"] = true;
  return block;
}

Json request_message(std::string_view role, Json content) {
  Json message = Json::object();
  message["role"] = role;
  message["content"] = std::move(content);
  return message;
}

// The system texts of the conversation, or empty when none has text.
std::string system_text(std::span<const Message> messages) {
  // Text blocks within one system message are joined with nothing between them, and separate
  // messages with a blank line.
  std::string joined;
  for (const Message& message : messages) {
    if (message.role != Role::System) continue;
    std::string text;
    for (const ContentBlock& block : message.content) {
      if (const auto* part = std::get_if<TextBlock>(&block)) text += part->text;
    }
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

// Only text and image blocks are sent for a user; any other block kind is left out.
Json user_content(const Message& message) {
  Json content = Json::array();
  for (const ContentBlock& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      content.push_back(text_block(text->text));
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      content.push_back(image_block(*image));
    }
  }
  // The API refuses a message without content.
  if (content.empty()) content.push_back(text_block(""));
  return content;
}

// Empty text is dropped, so the result may be empty, and then request_messages leaves the whole
// message out.
Json assistant_content(const Message& message) {
  Json content = Json::array();
  for (const ContentBlock& block : message.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      if (!text->text.empty()) content.push_back(text_block(text->text));
    } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      // Thinking is accepted back only with the signature that vouches for it.
      if (thinking->signature) content.push_back(thinking_block(*thinking));
    } else if (const auto* redacted = std::get_if<RedactedThinkingBlock>(&block)) {
      content.push_back(redacted_thinking_block(*redacted));
    } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      content.push_back(tool_use_block(*use));
    }
  }
  return content;
}

Json request_messages(std::span<const Message> messages) {
  Json list = Json::array();
  // Whether the last message of `list` is a "user" one, which tool results join.
  bool last_is_user = false;
  for (const Message& message : messages) {
    switch (message.role) {
      case Role::System:
        break;
      case Role::User:
        list.push_back(request_message("user", user_content(message)));
        last_is_user = true;
        break;
      case Role::Assistant: {
        Json content = assistant_content(message);
        // A skipped assistant message leaves last_is_user as it was, so later tool results may
        // join the user entry before it.
        if (content.empty()) break;
        list.push_back(request_message("assistant", std::move(content)));
        last_is_user = false;
        break;
      }
      // Example: a reply with two calls answered by two tool messages yields a single user entry
      // holding both results; blocks in a tool message that are not results are ignored.
      case Role::Tool:
        for (const ContentBlock& block : message.content) {
          const auto* result = std::get_if<ToolResultBlock>(&block);
          if (result == nullptr) continue;
          if (last_is_user) {
            list.back()["content"].push_back(tool_result_block(*result));
          } else {
            list.push_back(request_message("user", Json::array({tool_result_block(*result)})));
            last_is_user = true;
          }
        }
        break;
    }
  }
  return list;
}

Json request_tools(std::span<const ToolDefinition> tools) {
  Json list = Json::array();
  for (const ToolDefinition& tool : tools) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["input_schema"] = tool.parameters;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

json::Json build_anthropic_request(std::string_view model, std::uint32_t max_tokens,
                                   config::Effort effort, std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools) {
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  // The body always asks for a streamed answer, which chat_stream decodes.
  body["stream"] = true;
  if (std::string system = system_text(messages); !system.empty()) {
    body["system"] = std::move(system);
  }
  body["messages"] = request_messages(messages);
  if (!tools.empty()) body["tools"] = request_tools(tools);
  // With the default effort no thinking or output_config field is sent; any other effort turns on
  // adaptive, summarised thinking and passes the effort's text.
  if (effort != config::Effort::Default) {
    Json thinking = Json::object();
    thinking["type"] = "adaptive";
    thinking["display"] = "summarized";
    body["thinking"] = std::move(thinking);
    Json output_config = Json::object();
    output_config["effort"] = config::to_text(effort);
    body["output_config"] = std::move(output_config);
  }
  return body;
}

}  // namespace velmoran::llm
