// The Anthropic stream decoder against the raw line reader it sits on.
//
// One recorded-style Messages stream of 100,000 text deltas (with thinking,
// signature and tool-input deltas mixed in, as a real answer has them) is
//   - read with the line reader alone (every payload handed to a counter),
//   - read and decoded into an `LlmResponse` by the client's own loop,
// both from memory in the pieces a connection would deliver, and the run ends
// with MB/s of each and their ratio. Every round checks the answer it built,
// so a fast wrong decoder fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/anthropic_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "velmoran/llm/anthropic_stream.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

constexpr int kTextDeltas = 100'000;
constexpr int kOtherDeltas = 1'000;  // each of thinking, signature and tool input
constexpr std::size_t kPieceSize = 16384;

bool g_failed = false;

std::string event(std::string_view name, std::string_view payload) {
  std::string line = "event: ";
  line += name;
  line += "\ndata: ";
  line += payload;
  line += "\n\n";
  return line;
}

std::string block_delta(int index, std::string_view delta) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                          std::to_string(index) + R"(,"delta":)" +
                                          std::string(delta) + "}");
}

struct Recorded {
  std::string body;
  std::string text;
  std::size_t payloads = 0;
};

const Recorded& recorded() {
  static const Recorded stream = [] {
    Recorded built;
    auto add = [&](std::string piece) {
      built.body += piece;
      ++built.payloads;
    };
    add(event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_01Bench","type":"message",)"
        R"("role":"assistant","model":"claude-sonnet-4-5","content":[],)"
        R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1200,)"
        R"("cache_creation_input_tokens":0,"cache_read_input_tokens":800,"output_tokens":1}}})"));
    add(event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking",)"
              R"("thinking":"","signature":""}})"));
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      add(block_delta(0, R"({"type":"thinking_delta","thinking":"step )" +
                             std::to_string(delta_idx) + R"(, then \"the next\". "})"));
    }
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      add(block_delta(0, R"({"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9G"})"));
    }
    add(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    add(event(
        "content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"));
    for (int delta_idx = 0; delta_idx < kTextDeltas; ++delta_idx) {
      std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
      built.text += token;
      add(block_delta(1, R"({"type":"text_delta","text":")" + token + R"("})"));
      if (delta_idx % 5000 == 0) add(event("ping", R"({"type": "ping"})"));
    }
    add(event("content_block_stop", R"({"type":"content_block_stop","index":1})"));
    add(event("content_block_start",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
              R"("id":"toolu_01Bench","name":"write_file","input":{}}})"));
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      add(block_delta(2, delta_idx == 0
                             ? R"({"type":"input_json_delta","partial_json":"{\"lines\": [\"a\""})"
                             : R"({"type":"input_json_delta","partial_json":", \"a\""})"));
    }
    add(block_delta(2, R"({"type":"input_json_delta","partial_json":"]}"})"));
    add(event("content_block_stop", R"({"type":"content_block_stop","index":2})"));
    add(event("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
              R"("usage":{"output_tokens":103000}})"));
    add(event("message_stop", R"({"type":"message_stop"})"));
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
    auto answer = decode_anthropic_stream(source_of(pieces), std::move(events));
    state.PauseTiming();
    const bool right = answer.has_value() && answer->content.size() == 3 &&
                       std::get<TextBlock>(answer->content[1]).text == expected.text &&
                       answer->usage == Usage{1200, 103000, 0, 800} &&
                       answer->stop_reason == StopReason(StopReason::Kind::ToolUse) &&
                       (!receiver || receiver->size() == kTextDeltas + kOtherDeltas);
    receiver.reset();
    state.ResumeTiming();
    if (!check(state, right, "wrong answer")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected.body.size()));
}

void BM_AnthropicDecodeStreaming(benchmark::State& state) {
  decode(state, true);
}
void BM_AnthropicDecodeNoReceiver(benchmark::State& state) {
  decode(state, false);
}

BENCHMARK(BM_LineReaderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnthropicDecodeStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AnthropicDecodeNoReceiver)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    const double streaming = find("BM_AnthropicDecodeStreaming");
    const double quiet = find("BM_AnthropicDecodeNoReceiver");
    if (lines <= 0 || streaming <= 0 || quiet <= 0) return;
    std::printf("\nstream: %zu payloads (%d text deltas), %.2f MB\n", recorded().payloads,
                kTextDeltas, megabytes);
    std::printf("line reader only:              %8.1f MB/s\n", megabytes / lines);
    std::printf("anthropic decoder, streaming:  %8.1f MB/s\n", megabytes / streaming);
    std::printf("anthropic decoder, no reader:  %8.1f MB/s\n", megabytes / quiet);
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
