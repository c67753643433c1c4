/*
 * Maps roles and content-block kinds to their wire names, builds common messages and collects the
 * tool-call requests found in a content list.
 */
#include "velmoran/llm/message.h"

namespace velmoran::llm {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  // Reached only for a value outside the four enumerators, which is reported as "user".
  return "user";
}

std::string_view block_tag(const ContentBlock& block) {
  static constexpr std::string_view kTags[] = {"text",  "thinking", "redacted_thinking",
                                               "image", "tool_use", "tool_result"};
  // Indexed by the variant's alternative position, so this order must match ContentBlock's
  // alternatives and kBlockTags in message_json.cpp, which reads these tags back.
  return kTags[block.index()];
}

Message Message::user_text(std::string text) {
  return Message{Role::User, {TextBlock{std::move(text)}}};
}

Message Message::assistant(std::vector<ContentBlock> content) {
  return Message{Role::Assistant, std::move(content)};
}

std::vector<ToolCallRequest> tool_calls_of(const std::vector<ContentBlock>& content) {
  std::vector<ToolCallRequest> calls;
  for (const auto& block : content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      // Tool-use blocks keep their order, and the block's signature is not copied into the
      // request.
      calls.push_back({use->id, use->name, use->arguments});
    }
  }
  return calls;
}

}  // namespace velmoran::llm
