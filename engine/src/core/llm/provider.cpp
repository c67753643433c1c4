#include "velmoran/llm/provider.h"

namespace velmoran::llm {

Result<LlmResponse> default_chat(const LlmProvider& provider, std::span<const Message> messages,
                                 std::span<const ToolDefinition> tools,
                                 const CancellationToken& token) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  // Dropping the only receiver before the call starts makes every push fail
  // at once, so a long answer's fragments are never queued just to be freed.
  { [[maybe_unused]] auto discarded = std::move(stream); }
  return provider.chat_stream(messages, tools, std::move(events), token);
}

std::string_view trim_trailing_slashes(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/')
    api_base.remove_suffix(1);
  return api_base;
}

}  // namespace velmoran::llm
