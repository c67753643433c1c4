// Chat Completions streams in the form the recorded OpenAI streams take
// (engine/tests/llm/fixtures/openai/), for tests that drive whole turns
// through a provider on the loopback server and need replies of their own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::testing {

struct SseToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

inline std::string sse_chunk(const nlohmann::ordered_json& delta, const char* finish_reason) {
  nlohmann::ordered_json chunk = {{"id", "chatcmpl-test"},
                                  {"object", "chat.completion.chunk"},
                                  {"created", 1745923140},
                                  {"model", "gpt-4.1-2025-04-14"}};
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", delta}};
  choice["finish_reason"] =
      finish_reason == nullptr ? nlohmann::ordered_json() : nlohmann::ordered_json(finish_reason);
  chunk["choices"] = nlohmann::ordered_json::array({choice});
  return "data: " + chunk.dump() + "\n\n";
}

// One reply with `text`, ending with `finish_reason` ("stop", "length",
// "content_filter").
inline std::string openai_text_stream(std::string_view text, const char* finish_reason = "stop") {
  std::string stream = sse_chunk({{"role", "assistant"}, {"content", std::string(text)}}, nullptr);
  stream += sse_chunk(nlohmann::ordered_json::object(), finish_reason);
  stream += "data: [DONE]\n\n";
  return stream;
}

// One reply asking for `calls`, in order.
inline std::string openai_tool_call_stream(const std::vector<SseToolCall>& calls) {
  std::string stream;
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    const SseToolCall& call = calls[call_idx];
    nlohmann::ordered_json tool_call = {
        {"index", call_idx},
        {"id", call.id},
        {"type", "function"},
        {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
    stream += sse_chunk({{"tool_calls", nlohmann::ordered_json::array({tool_call})}}, nullptr);
  }
  stream += sse_chunk(nlohmann::ordered_json::object(), "tool_calls");
  stream += "data: [DONE]\n\n";
  return stream;
}

}  // namespace velmoran::testing
