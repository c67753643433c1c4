// The OpenAI Chat Completions stream decoder against the raw line reader it
// sits on (what is measured and printed: decoder_bench.h).
//
// The stream: one recorded-style Chat Completions stream of 100,000 content
// deltas, with reasoning_content deltas, a signed thinking block and tool-call
// argument fragments mixed in, as a reasoning model behind a compatible server
// sends them.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/openai_bench
#include <string>
#include <variant>

#include "decoder_bench.h"
#include "velmoran/llm/openai_stream.h"

namespace velmoran::llm {
namespace {

using bench::RecordedStream;

// Each content delta is one payload, and their tokens, joined in order, form `built.text`.
constexpr int kContentDeltas = 100'000;
// Used three times: 1,000 reasoning fragments, then 1,000 argument fragments for each of the two
// calls.
constexpr int kOtherDeltas = 1'000;  // reasoning fragments, and argument fragments per call

// A chunk as OpenAI writes it when usage was asked for.
std::string chunk(std::string_view delta, std::string_view finish_reason = "null") {
  // Only `delta` and `finish_reason` vary between chunks; the id, model and other fields are the
  // same in every payload.
  std::string line =
      R"(data: {"id":"chatcmpl-BN3qxTn8Q2bH7yKcXbV9pW4rM1sZa","object":"chat.completion.chunk",)"
      R"("created":1745923140,"model":"gpt-4.1-2025-04-14","service_tier":"default",)"
      R"("system_fingerprint":"fp_b376dfbbd5","choices":[{"index":0,"delta":)";
  line += delta;
  line += R"(,"logprobs":null,"finish_reason":)";
  // Inserted as raw JSON: the default is the literal null, and the finishing chunk passes the
  // quoted string "tool_calls".
  line += finish_reason;
  line += "}],\"usage\":null}\n\n";
  return line;
}

// The thinking the reasoning_content deltas add up to.
const std::string& expected_reasoning() {
  // Built once on first use and reused by every round's check.
  static const std::string reasoning = [] {
    std::string built;
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      // Plain quotes here, where `record` writes \" inside the JSON string; decoding the escapes
      // must give exactly this text.
      built += "step " + std::to_string(delta_idx) + ", then \"the next\". ";
    }
    return built;
  }();
  return reasoning;
}

RecordedStream record() {
  RecordedStream built;
  built.contents = std::to_string(kContentDeltas) + " content deltas";
  // The opening role chunk carries an empty content string and still counts as a payload.
  built.add(chunk(R"({"role":"assistant","content":"","refusal":null})"));
  for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
    std::string fragment = "step " + std::to_string(delta_idx) + R"(, then \"the next\". )";
    built.add(chunk(R"({"reasoning_content":")" + fragment + R"("})"));
  }
  // The thinking text is empty here; the check expects the decoder to join the earlier reasoning
  // fragments with this signature into the first block.
  built.add(chunk(R"({"thinking_blocks":[{"type":"thinking","thinking":"",)"
                  R"("signature":"EqQBCgIYAhIM1gbcDa9GJwZA"}]})"));
  for (int delta_idx = 0; delta_idx < kContentDeltas; ++delta_idx) {
    std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
    built.text += token;
    built.add(chunk(R"({"content":")" + token + R"("})"));
    // Appended to `body` directly rather than through `add`, so the 20 keep-alives (at deltas 0,
    // 5000, and so on up to 95000) don't raise the payload count.
    if (delta_idx % 5000 == 0) built.body += ": keep-alive\n\n";
  }
  for (int call_idx = 0; call_idx < 2; ++call_idx) {
    built.add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) +
                    R"(,"id":"call_bench)" + std::to_string(call_idx) +
                    R"(","type":"function","function":{"name":"write_file","arguments":""}}]})"));
    // The first fragment opens {"lines": ["a" and each later one adds , "a", so after the closing
    // "]}" a call's arguments hold 1,000 "a" items.
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      built.add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) +
                      R"(,"function":{"arguments":")" +
                      (delta_idx == 0 ? R"({\"lines\": [\"a\")" : R"(, \"a\")") + R"("}}]})"));
    }
    built.add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) +
                    R"(,"function":{"arguments":"]}"}}]})"));
  }
  // An empty delta carries the finish reason, which the check expects as
  // `StopReason::Kind::ToolUse`.
  built.add(chunk("{}", R"("tool_calls")"));
  // A usage-only chunk with no choices. The check expects 1200 (2000 prompt tokens minus 800
  // cached) as the first `Usage` value and the 800 cached tokens as the last.
  built.add(
      R"(data: {"id":"chatcmpl-BN3qxTn8Q2bH7yKcXbV9pW4rM1sZa","object":"chat.completion.chunk",)"
      R"("created":1745923140,"model":"gpt-4.1-2025-04-14","choices":[],"usage":)"
      R"({"prompt_tokens":2000,"completion_tokens":103000,"total_tokens":105000,)"
      R"("prompt_tokens_details":{"cached_tokens":800,"audio_tokens":0}}})"
      "\n\n");
  // Counted through `add`, so the line reader must hand out 1 + 1000 + 1 + 100000 + 2 × 1002 + 3 =
  // 103,009 payloads.
  built.add("data: [DONE]\n\n");
  return built;
}

Result<LlmResponse> decode(const BodyChunkSource& next_chunk, Sender<StreamEvent>& events) {
  return decode_openai_stream(next_chunk, events);
}

bool is_expected(const Result<LlmResponse>& answer, const RecordedStream& stream) {
  // Four blocks: thinking, text and the two calls. Only the first call's id and arguments are
  // checked.
  if (!answer.has_value() || answer->content.size() != 4) return false;
  const auto* thinking = std::get_if<ThinkingBlock>(&answer->content[0]);
  const auto* text = std::get_if<TextBlock>(&answer->content[1]);
  const auto* first_call = std::get_if<ToolUseBlock>(&answer->content[2]);
  // Builds the same 1,000-item argument text that the fragments in `record` add up to, without the
  // JSON escapes.
  std::string arguments = R"({"lines": ["a")";
  for (int delta_idx = 1; delta_idx < kOtherDeltas; ++delta_idx)
    arguments += R"(, "a")";
  arguments += "]}";
  return thinking != nullptr && thinking->thinking == expected_reasoning() &&
         thinking->signature == "EqQBCgIYAhIM1gbcDa9GJwZA" && text != nullptr &&
         text->text == stream.text && first_call != nullptr && first_call->id == "call_bench0" &&
         first_call->arguments == arguments && answer->usage == Usage{1200, 103000, 0, 800} &&
         answer->stop_reason == StopReason(StopReason::Kind::ToolUse);
}

// 101,000 queued fragments, the content deltas plus the reasoning fragments.
const bench::DecoderBench kBench{.vendor = "openai",
                                 .measured = "OpenAi",
                                 .record = record,
                                 .decode = decode,
                                 .is_expected = is_expected,
                                 .streamed_events = kContentDeltas + kOtherDeltas};

}  // namespace
}  // namespace velmoran::llm

// The vendor program's whole `main`.
int main(int argc, char** argv) {
  return velmoran::bench::run_decoder_bench(argc, argv, velmoran::llm::kBench);
}
