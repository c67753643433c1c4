// The Gemini stream decoder against the raw line reader it sits on (what is
// measured and printed: decoder_bench.h).
//
// The stream: one recorded-style streamGenerateContent stream of 100,000 text
// payloads, each with the usage block Gemini repeats on every payload, CRLF
// line ends, signed function calls mixed in, as a real answer has them.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/gemini_bench
#include <string>
#include <variant>

#include "decoder_bench.h"
#include "velmoran/llm/gemini_stream.h"

namespace velmoran::llm {
namespace {

using bench::RecordedStream;

constexpr int kTextDeltas = 100'000;
constexpr int kCallEvery = 1'000;  // a function-call part after every this many texts
constexpr std::size_t kCalls = kTextDeltas / kCallEvery;

std::string payload_line(std::string_view parts, std::string_view tail) {
  std::string line = R"(data: {"candidates": [{"content": {"parts": [)";
  line += parts;
  line += R"(],"role": "model"},)";
  line += tail;
  line += R"("index": 0}],"usageMetadata": {"promptTokenCount": 1342,"totalTokenCount": 1342,)"
          R"("promptTokensDetails": [{"modality": "TEXT","tokenCount": 1342}]},)"
          R"("modelVersion": "gemini-2.5-flash","responseId": "qOTmaJ3xEs2bkdUPw6-v2Ak"})";
  line += "\r\n\r\n";
  return line;
}

RecordedStream record() {
  RecordedStream built;
  built.contents =
      std::to_string(kTextDeltas) + " text deltas, " + std::to_string(kCalls) + " calls";
  for (int delta_idx = 0; delta_idx < kTextDeltas; ++delta_idx) {
    std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
    built.text += token;
    built.add(payload_line(R"({"text": ")" + token + R"("})", ""));
    if ((delta_idx + 1) % kCallEvery == 0) {
      built.add(payload_line(
          R"({"functionCall": {"name": "read_file","args": {"path": "src/main.rs","limit": )" +
              std::to_string(delta_idx) +
              R"(}},"thoughtSignature": "CiQBVKhc7xMnVQ2f4YdFbZ0vl6uL7pTq3kGx1wHcR8aP0sNj2mUK"})",
          ""));
    }
  }
  built.add(
      R"(data: {"candidates": [{"content": {"parts": [{"text": ""}],"role": "model"},)"
      R"("finishReason": "STOP","index": 0}],"usageMetadata": {"promptTokenCount": 1342,)"
      R"("candidatesTokenCount": 103000,"totalTokenCount": 104342,"cachedContentTokenCount": 1024,)"
      R"("thoughtsTokenCount": 51}})"
      "\r\n\r\n");
  return built;
}

Result<LlmResponse> decode(const BodyChunkSource& next_chunk, Sender<StreamEvent>& events) {
  return decode_gemini_stream(next_chunk, events);
}

bool is_expected(const Result<LlmResponse>& answer, const RecordedStream& stream) {
  return answer.has_value() && answer->content.size() == 1 + kCalls &&
         std::get<TextBlock>(answer->content[0]).text == stream.text &&
         std::get<ToolUseBlock>(answer->content[1]).arguments ==
             R"({"path":"src/main.rs","limit":999})" &&
         answer->usage == Usage{318, 103000, 0, 1024} &&
         answer->stop_reason == StopReason(StopReason::Kind::EndTurn);
}

const bench::DecoderBench kBench{.vendor = "gemini",
                                 .measured = "Gemini",
                                 .record = record,
                                 .decode = decode,
                                 .is_expected = is_expected,
                                 .streamed_events = kTextDeltas};

}  // namespace
}  // namespace velmoran::llm

int main(int argc, char** argv) {
  return velmoran::bench::run_decoder_bench(argc, argv, velmoran::llm::kBench);
}
