// The Gemini stream decoder against the raw line reader it sits on.
//
// One recorded-style streamGenerateContent stream of 100,000 text payloads
// (each with the usage block Gemini repeats on every payload, CRLF line ends,
// signed function calls mixed in, as a real answer has them) is
//   - read with the line reader alone (every payload handed to a counter),
//   - read and decoded into an `LlmResponse` by the client's own loop,
// both from memory in the pieces a connection would deliver, and the run ends
// with MB/s of each and their ratio. Every round checks the answer it built,
// so a fast wrong decoder fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/gemini_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "velmoran/llm/gemini_stream.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

constexpr int kTextDeltas = 100'000;
constexpr int kCallEvery = 1'000;  // a function-call part after every this many texts
constexpr std::size_t kPieceSize = 16384;

bool g_failed = false;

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

struct Recorded {
  std::string body;
  std::string text;
  std::size_t payloads = 0;
  std::size_t calls = 0;
};

const Recorded& recorded() {
  static const Recorded stream = [] {
    Recorded built;
    for (int delta_idx = 0; delta_idx < kTextDeltas; ++delta_idx) {
      std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
      built.text += token;
      built.body += payload_line(R"({"text": ")" + token + R"("})", "");
      ++built.payloads;
      if ((delta_idx + 1) % kCallEvery == 0) {
        built.body += payload_line(
            R"({"functionCall": {"name": "read_file","args": {"path": "src/main.rs","limit": )" +
                std::to_string(delta_idx) +
                R"(}},"thoughtSignature": "CiQBVKhc7xMnVQ2f4YdFbZ0vl6uL7pTq3kGx1wHcR8aP0sNj2mUK"})",
            "");
        ++built.payloads;
        ++built.calls;
      }
    }
    built.body +=
        R"(data: {"candidates": [{"content": {"parts": [{"text": ""}],"role": "model"},)"
        R"("finishReason": "STOP","index": 0}],"usageMetadata": {"promptTokenCount": 1342,)"
        R"("candidatesTokenCount": 103000,"totalTokenCount": 104342,"cachedContentTokenCount": 1024,)"
        R"("thoughtsTokenCount": 51}})"
        "\r\n\r\n";
    ++built.payloads;
    return built;
  }();
  return stream;
}

bool check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) {
    g_failed = true;
    state.SkipWithError(what);
  }
  return ok;
}

// The stream cut into the pieces a connection would deliver.
std::vector<std::string> stream_pieces() {
  std::vector<std::string> pieces;
  const std::string& body = recorded().body;
  for (std::size_t offset = 0; offset < body.size(); offset += kPieceSize) {
    pieces.push_back(body.substr(offset, kPieceSize));
  }
  return pieces;
}

BodyChunkSource source_of(std::vector<std::string>& pieces) {
  return [&pieces, next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (next == pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(pieces[next++]));
  };
}

void BM_LineReaderOnly(benchmark::State& state) {
  const std::vector<std::string> prepared = stream_pieces();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    state.ResumeTiming();
    std::size_t payloads = 0;
    std::size_t bytes = 0;
    auto end = read_sse_stream(source_of(pieces), [&](std::string_view payload) -> Result<bool> {
      ++payloads;
      bytes += payload.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
    if (!check(state, end.has_value() && payloads == recorded().payloads, "wrong payload count")) {
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recorded().body.size()));
}

// `with_receiver`: the fragments are queued for a reader (drained outside the
// measured time), as in a streaming call; otherwise they go nowhere, as in `chat`.
void decode(benchmark::State& state, bool with_receiver) {
  const std::vector<std::string> prepared = stream_pieces();
  const Recorded& expected = recorded();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    auto [events, stream] = make_unbounded_channel<StreamEvent>();
    std::optional<Receiver<StreamEvent>> receiver;
    if (with_receiver) receiver.emplace(std::move(stream));
    { [[maybe_unused]] auto dropped = std::move(stream); }
    state.ResumeTiming();
    auto answer = decode_gemini_stream(source_of(pieces), events);
    state.PauseTiming();
    const bool right = answer.has_value() && answer->content.size() == 1 + expected.calls &&
                       std::get<TextBlock>(answer->content[0]).text == expected.text &&
                       std::get<ToolUseBlock>(answer->content[1]).arguments ==
                           R"({"path":"src/main.rs","limit":999})" &&
                       answer->usage == Usage{318, 103000, 0, 1024} &&
                       answer->stop_reason == StopReason(StopReason::Kind::EndTurn) &&
                       (!receiver || receiver->size() == kTextDeltas);
    receiver.reset();
    state.ResumeTiming();
    if (!check(state, right, "wrong answer")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected.body.size()));
}

void BM_GeminiDecodeStreaming(benchmark::State& state) {
  decode(state, true);
}
void BM_GeminiDecodeNoReceiver(benchmark::State& state) {
  decode(state, false);
}

BENCHMARK(BM_LineReaderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GeminiDecodeStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GeminiDecodeNoReceiver)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    auto find = [&](const char* name) {
      auto found = seconds_.find(name);
      return found == seconds_.end() ? 0.0 : found->second;
    };
    const double megabytes = static_cast<double>(recorded().body.size()) / 1e6;
    const double lines = find("BM_LineReaderOnly");
    const double streaming = find("BM_GeminiDecodeStreaming");
    const double quiet = find("BM_GeminiDecodeNoReceiver");
    if (lines <= 0 || streaming <= 0 || quiet <= 0) return;
    std::printf("\nstream: %zu payloads (%d text deltas, %zu calls), %.2f MB\n",
                recorded().payloads, kTextDeltas, recorded().calls, megabytes);
    std::printf("line reader only:           %8.1f MB/s\n", megabytes / lines);
    std::printf("gemini decoder, streaming:  %8.1f MB/s\n", megabytes / streaming);
    std::printf("gemini decoder, no reader:  %8.1f MB/s\n", megabytes / quiet);
    std::printf("decoder / line reader time: %.2f\n", streaming / lines);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace velmoran::llm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmoran::llm::ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return velmoran::llm::g_failed ? 1 : 0;
}
