// The Anthropic stream decoder against the raw line reader it sits on (what
// is measured and printed: decoder_bench.h).
//
// The stream: one recorded-style Messages stream of 100,000 text deltas, with
// thinking, signature and tool-input deltas mixed in, as a real answer has them.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/anthropic_bench
#include <string>
#include <variant>

#include "decoder_bench.h"
#include "velmoran/llm/anthropic_stream.h"

namespace velmoran::llm {
namespace {

using bench::RecordedStream;

// The stream holds 100,000 text deltas, plus 1,000 each of thinking, signature and tool-input
// deltas.
constexpr int kTextDeltas = 100'000;
constexpr int kOtherDeltas = 1'000;  // each of thinking, signature and tool input

// Frames one server-sent event as an "event:" line and a "data:" line, ended by the blank line
// that closes the event.
std::string event(std::string_view name, std::string_view payload) {
  std::string line = "event: ";
  line += name;
  line += "\ndata: ";
  line += payload;
  line += "\n\n";
  return line;
}

// Splices `delta` unescaped into the payload, so the caller must pass a valid JSON object.
std::string block_delta(int index, std::string_view delta) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                          std::to_string(index) + R"(,"delta":)" +
                                          std::string(delta) + "}");
}

// Builds four parts in order: message_start; thinking block 0; text block 1, whose expected text
// goes into `built.text`; and tool_use block 2. These are followed by message_delta and
// message_stop.
RecordedStream record() {
  RecordedStream built;
  built.contents = std::to_string(kTextDeltas) + " text deltas";
  // The input and cache-read token counts given here (1200 and 800) are the ones is_expected later
  // requires in the decoded usage.
  built.add(event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01Bench","type":"message",)"
      R"("role":"assistant","model":"claude-sonnet-4-5","content":[],)"
      R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1200,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":800,"output_tokens":1}}})"));
  built.add(event("content_block_start",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking",)"
                  R"("thinking":"","signature":""}})"));
  // Each thinking delta contains escaped quotes, so the decoder has to unescape JSON strings and
  // not merely copy bytes.
  for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
    built.add(block_delta(0, R"({"type":"thinking_delta","thinking":"step )" +
                                 std::to_string(delta_idx) + R"(, then \"the next\". "})"));
  }
  for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
    built.add(block_delta(0, R"({"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9G"})"));
  }
  built.add(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  built.add(event(
      "content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"));
  for (int delta_idx = 0; delta_idx < kTextDeltas; ++delta_idx) {
    // Delta 0 gives "token 0 café ". The non-ASCII letter makes the decoded text carry multi-byte
    // characters. No quote or backslash ever appears, so the token can go into the JSON raw.
    std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
    // The expected text is the concatenation of every token in order, which is_expected compares
    // with the decoded text block.
    built.text += token;
    built.add(block_delta(1, R"({"type":"text_delta","text":")" + token + R"("})"));
    // A ping goes in at deltas 0, 5000, …, 95000, which is 20 pings. None of them may change the
    // decoded text.
    if (delta_idx % 5000 == 0) built.add(event("ping", R"({"type": "ping"})"));
  }
  built.add(event("content_block_stop", R"({"type":"content_block_stop","index":1})"));
  built.add(event("content_block_start",
                  R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
                  R"("id":"toolu_01Bench","name":"write_file","input":{}}})"));
  for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
    // The first fragment opens `{"lines": ["a"` and each later one adds `, "a"`. With the closing
    // fragment below, the pieces join into one object whose list holds 1,000 entries.
    built.add(block_delta(
        2, delta_idx == 0 ? R"({"type":"input_json_delta","partial_json":"{\"lines\": [\"a\""})"
                          : R"({"type":"input_json_delta","partial_json":", \"a\""})"));
  }
  built.add(block_delta(2, R"({"type":"input_json_delta","partial_json":"]}"})"));
  built.add(event("content_block_stop", R"({"type":"content_block_stop","index":2})"));
  // The output token count arrives only here, at the end. The decoder has to merge it with the
  // counts from message_start.
  built.add(
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
            R"("usage":{"output_tokens":103000}})"));
  built.add(event("message_stop", R"({"type":"message_stop"})"));
  return built;
}

// The decoder takes the sender over and releases it before it returns.
Result<LlmResponse> decode(const BodyChunkSource& next_chunk, Sender<StreamEvent>& events) {
  // decode_anthropic_stream takes the sender by value. Moving it in leaves `events` moved-from
  // once the call returns.
  return decode_anthropic_stream(next_chunk, std::move(events));
}

bool is_expected(const Result<LlmResponse>& answer, const RecordedStream& stream) {
  // The three content blocks are thinking, text and tool use. Only the text block is compared with
  // the recording, along with the usage totals and a tool_use stop reason.
  return answer.has_value() && answer->content.size() == 3 &&
         std::get<TextBlock>(answer->content[1]).text == stream.text &&
         answer->usage == Usage{1200, 103000, 0, 800} &&
         answer->stop_reason == StopReason(StopReason::Kind::ToolUse);
}

// Feeds this file's stream builder, decoder and result check to the shared decoder benchmark. Here
// streamed_events is 101,000.
const bench::DecoderBench kBench{.vendor = "anthropic",
                                 .measured = "Anthropic",
                                 .record = record,
                                 .decode = decode,
                                 .is_expected = is_expected,
                                 .streamed_events = kTextDeltas + kOtherDeltas};

}  // namespace
}  // namespace velmoran::llm

int main(int argc, char** argv) {
  return velmoran::bench::run_decoder_bench(argc, argv, velmoran::llm::kBench);
}
