// The engine's in-memory conversation: messages made of content blocks, and the
// token counts of one provider call.
//
// These are plain values: a message owns its blocks, a block owns its strings,
// copies are deep. Every provider client turns `Message`s into its own request
// format and its answer back into `ContentBlock`s; the conversation store writes
// each message as one JSON line (message_json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmoran::llm {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

// The role's JSON name: "system", "user", "assistant", "tool".
std::string_view role_name(Role role);

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ThinkingBlock {
  std::string thinking;
  // The provider's opaque token for this block; sent back when thinking is replayed.
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

struct RedactedThinkingBlock {
  std::string data;
  friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};

struct ImageBlock {
  std::string data;  // the image bytes in base64
  std::string mime_type;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  // The call's arguments as JSON text; held as text, parsed only by the tool.
  std::string arguments;
  std::optional<std::string> signature;
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

struct ToolResultBlock {
  std::string tool_call_id;
  std::string tool_name;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// One block of a message; the alternatives are in their fixed tag order
// ("text", "thinking", "redacted_thinking", "image", "tool_use", "tool_result").
using ContentBlock = std::variant<TextBlock, ThinkingBlock, RedactedThinkingBlock, ImageBlock,
                                  ToolUseBlock, ToolResultBlock>;

// The block's JSON tag.
std::string_view block_tag(const ContentBlock& block);

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;

  static Message user_text(std::string text);
  static Message assistant(std::vector<ContentBlock> content);
  friend bool operator==(const Message&, const Message&) = default;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One tool call taken out of an assistant message.
struct ToolCallRequest {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCallRequest&, const ToolCallRequest&) = default;
};

// The tool calls of a message's content, one per tool-use block, in block order.
std::vector<ToolCallRequest> tool_calls_of(const std::vector<ContentBlock>& content);

}  // namespace velmoran::llm
