// Shared pieces of the Anthropic client's tests: the recorded streams, the
// answers they must give, and readable renderings of outcomes so that a
// mismatch shows which block or count differs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/llm/anthropic_stream.h"
#include "velmoran/llm/message_json.h"
#include "velmoran/llm/provider.h"
#include "velmoran/llm/sse.h"

namespace velmoran::llm::anthropic_test {

inline std::filesystem::path fixture_dir() {
  return std::filesystem::path(VELMORAN_LLM_FIXTURES_DIR) / "anthropic";
}

// The bytes of a recorded stream, exactly as stored.
inline std::string read_fixture(const std::string& name) {
  std::ifstream file(fixture_dir() / name, std::ios::binary);
  EXPECT_TRUE(file.is_open()) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The payloads as a stream body, one "data:" line each.
inline std::string sse_body(const std::vector<std::string>& payloads) {
  std::string body;
  for (const auto& payload : payloads)
    body += "data: " + payload + "\n\n";
  return body;
}

inline std::string describe(const StreamEvent& event) {
  if (const auto* text = std::get_if<TextDelta>(&event)) return "text:" + text->text;
  return "thinking:" + std::get<ThinkingDelta>(event).text;
}

inline std::vector<std::string> describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events)
    lines.push_back(describe(event));
  return lines;
}

inline std::string describe(const StopReason& reason) {
  switch (reason.kind()) {
    case StopReason::Kind::EndTurn:
      return "EndTurn";
    case StopReason::Kind::ToolUse:
      return "ToolUse";
    case StopReason::Kind::MaxTokens:
      return "MaxTokens";
    case StopReason::Kind::ContentFilter:
      return "ContentFilter";
    case StopReason::Kind::PauseTurn:
      return "PauseTurn";
    case StopReason::Kind::Other:
      return "Other(" + reason.text() + ")";
  }
  return "?";
}

// Every field of the answer: blocks in their JSON form (which writes each
// field, the optional signature included when present), all four counts and
// the stop reason.
inline std::string describe(const LlmResponse& response) {
  std::ostringstream out;
  for (const auto& block : response.content)
    out << json::to_compact(content_block_to_value(block)) << "\n";
  if (response.usage) {
    out << "usage " << response.usage->input_tokens << " " << response.usage->output_tokens << " "
        << response.usage->cache_creation_tokens << " " << response.usage->cache_read_tokens
        << "\n";
  } else {
    out << "no usage\n";
  }
  out << "stop " << (response.stop_reason ? describe(*response.stop_reason) : "none");
  return out.str();
}

inline std::string describe(const EngineError& error) {
  return std::string(kind_name(error.kind())) + ": " + error.to_string();
}

inline std::string describe(const Result<LlmResponse>& outcome) {
  return outcome.has_value() ? describe(*outcome) : describe(outcome.error());
}

// What one recorded stream must give, as rendered by `describe`.
struct ExpectedOutcome {
  std::string outcome;
  std::vector<std::string> events;
};

inline ExpectedOutcome answer(const LlmResponse& response, std::vector<std::string> events) {
  return {describe(response), std::move(events)};
}

inline ExpectedOutcome failure(const EngineError& error, std::vector<std::string> events) {
  return {describe(error), std::move(events)};
}

// Every event queued on a channel whose senders are gone.
inline std::vector<StreamEvent> drain(Receiver<StreamEvent>& stream) {
  std::vector<StreamEvent> events;
  while (auto event = stream.try_recv())
    events.push_back(std::move(event).value());
  return events;
}

// Pieces handed out one by one, then the end of the body.
inline BodyChunkSource pieces_source(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces),
          next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    while (next < pieces.size() && pieces[next].empty())
      ++next;
    if (next == pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(pieces[next++]));
  };
}

// Decodes `pieces` as one body through the client's own line-buffer loop.
inline ExpectedOutcome decode_pieces(std::vector<std::string> pieces) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  auto outcome = decode_anthropic_stream(pieces_source(std::move(pieces)), std::move(events));
  return {describe(outcome), describe(drain(stream))};
}

// The recorded streams and what each must give.
struct Recording {
  const char* file;
  ExpectedOutcome expected;
};

// Test output names a recording by its file.
inline void PrintTo(const Recording& recording, std::ostream* out) {
  *out << recording.file;
}

// "tool_calls.sse" → "tool_calls", for test names.
inline std::string test_name(const Recording& recording) {
  std::string name = recording.file;
  return name.substr(0, name.find('.'));
}

inline const std::string kThinkingSignature =
    "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds4TOXM4Qd2Pq2TTsd8nrtyrV9kjeo8kpVNn5qHyBnc"
    "2tA"
    "/H+eCBFnoWqKQ==";

inline std::vector<Recording> recordings() {
  return {
      {"text.sse",
       answer({{TextBlock{"Hello, caf\u00e9 \u2615 \u2014 how can I help?\n \u00e9\U0001F600"}},
               Usage{25, 15, 0, 0},
               StopReason::Kind::EndTurn},
              {"text:Hello", "text:, caf\u00e9 \u2615 \u2014 ",
               "text:how can I help?\n \u00e9\U0001F600"})},
      {"thinking.sse",
       answer(
           {{ThinkingBlock{"The user asks for 27 * 453. 27 * 453 = 12231.", kThinkingSignature},
             RedactedThinkingBlock{"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qp"
                                   "PkNRj2YfWXGmKDxH4mPnZ5sQ7vB5URj"},
             TextBlock{"27 \u00d7 453 = 12231"}},
            Usage{40, 182, 12, 2048},
            StopReason::Kind::EndTurn},
           {"thinking:The user asks for 27 * 453.", "thinking: 27 * 453 = 12231.",
            "thinking:", "text:27 \u00d7 453 = ", "text:12231"})},
      {"tool_calls.sse",
       answer({{TextBlock{"I'll read the file and list the folder."},
                ToolUseBlock{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "read_file",
                             "{\"path\": \"src/main.cpp\", \"limit\": 40, \"note\": \"\u00fc\"}",
                             std::nullopt},
                ToolUseBlock{"toolu_01Vd8PcMqtrGzDWmRR2sLLTh", "list_directory",
                             "{\"path\": \".\"}", std::nullopt},
                ToolUseBlock{"toolu_01Q4bWm9sJcXeyZ7nKfLhPz1", "current_time", "{}", std::nullopt}},
               Usage{512, 97, 0, 0},
               StopReason::Kind::ToolUse},
              {"text:I'll read the file and list the folder."})},
      {"error_mid_stream.sse",
       failure(EngineError::api("Anthropic streaming error: Overloaded"), {"text:Let me"})},
      {"truncated.sse",
       failure(EngineError::incomplete_response("Anthropic stream ended before message_stop"),
               {"text:The answer", "text: is"})},
      {"unknown_events.sse", answer({{TextBlock{"Per the docs, the answer is 42."}},
                                     Usage{60, 31, 0, 0},
                                     StopReason::other("stop_sequence")},
                                    {"text:Per the docs, ", "text:the answer is 42."})},
  };
}

}  // namespace velmoran::llm::anthropic_test
