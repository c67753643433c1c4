// The OpenAI Chat Completions stream decoder against the raw line reader it
// sits on.
//
// One recorded-style Chat Completions stream of 100,000 content deltas (with
// reasoning_content deltas, a signed thinking block and tool-call argument
// fragments mixed in, as a reasoning model behind a compatible server sends
// them) is
//   - read with the line reader alone (every payload handed to a counter),
//   - read and decoded into an `LlmResponse` by the client's own loop,
// both from memory in the pieces a connection would deliver, and the run ends
// with MB/s of each and their ratio. Every round checks the answer it built,
// so a fast wrong decoder fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/openai_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "velmoran/llm/openai_stream.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

constexpr int kContentDeltas = 100'000;
constexpr int kOtherDeltas = 1'000;  // reasoning fragments, and argument fragments per call
constexpr std::size_t kPieceSize = 16384;

bool g_failed = false;

// A chunk as OpenAI writes it when usage was asked for.
std::string chunk(std::string_view delta, std::string_view finish_reason = "null") {
  std::string line =
      R"(data: {"id":"chatcmpl-BN3qxTn8Q2bH7yKcXbV9pW4rM1sZa","object":"chat.completion.chunk",)"
      R"("created":1745923140,"model":"gpt-4.1-2025-04-14","service_tier":"default",)"
      R"("system_fingerprint":"fp_b376dfbbd5","choices":[{"index":0,"delta":)";
  line += delta;
  line += R"(,"logprobs":null,"finish_reason":)";
  line += finish_reason;
  line += "}],\"usage\":null}\n\n";
  return line;
}

struct Recorded {
  std::string body;
  std::string text;
  std::string reasoning;
  std::size_t payloads = 0;
};

const Recorded& recorded() {
  static const Recorded stream = [] {
    Recorded built;
    auto add = [&](std::string piece) {
      built.body += piece;
      ++built.payloads;
    };
    add(chunk(R"({"role":"assistant","content":"","refusal":null})"));
    for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
      std::string fragment = "step " + std::to_string(delta_idx) + R"(, then \"the next\". )";
      built.reasoning += "step " + std::to_string(delta_idx) + ", then \"the next\". ";
      add(chunk(R"({"reasoning_content":")" + fragment + R"("})"));
    }
    add(chunk(R"({"thinking_blocks":[{"type":"thinking","thinking":"",)"
              R"("signature":"EqQBCgIYAhIM1gbcDa9GJwZA"}]})"));
    for (int delta_idx = 0; delta_idx < kContentDeltas; ++delta_idx) {
      std::string token = "token " + std::to_string(delta_idx) + " caf\u00e9 ";
      built.text += token;
      add(chunk(R"({"content":")" + token + R"("})"));
      if (delta_idx % 5000 == 0) built.body += ": keep-alive\n\n";
    }
    for (int call_idx = 0; call_idx < 2; ++call_idx) {
      add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) + R"(,"id":"call_bench)" +
                std::to_string(call_idx) +
                R"(","type":"function","function":{"name":"write_file","arguments":""}}]})"));
      for (int delta_idx = 0; delta_idx < kOtherDeltas; ++delta_idx) {
        add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) +
                  R"(,"function":{"arguments":")" +
                  (delta_idx == 0 ? R"({\"lines\": [\"a\")" : R"(, \"a\")") + R"("}}]})"));
      }
      add(chunk(R"({"tool_calls":[{"index":)" + std::to_string(call_idx) +
                R"(,"function":{"arguments":"]}"}}]})"));
    }
    add(chunk("{}", R"("tool_calls")"));
    add(R"(data: {"id":"chatcmpl-BN3qxTn8Q2bH7yKcXbV9pW4rM1sZa","object":"chat.completion.chunk",)"
        R"("created":1745923140,"model":"gpt-4.1-2025-04-14","choices":[],"usage":)"
        R"({"prompt_tokens":2000,"completion_tokens":103000,"total_tokens":105000,)"
        R"("prompt_tokens_details":{"cached_tokens":800,"audio_tokens":0}}})"
        "\n\n");
    add("data: [DONE]\n\n");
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

bool is_expected(const Result<LlmResponse>& answer) {
  const Recorded& expected = recorded();
  if (!answer.has_value() || answer->content.size() != 4) return false;
  const auto* thinking = std::get_if<ThinkingBlock>(&answer->content[0]);
  const auto* text = std::get_if<TextBlock>(&answer->content[1]);
  const auto* first_call = std::get_if<ToolUseBlock>(&answer->content[2]);
  std::string arguments = R"({"lines": ["a")";
  for (int delta_idx = 1; delta_idx < kOtherDeltas; ++delta_idx)
    arguments += R"(, "a")";
  arguments += "]}";
  return thinking != nullptr && thinking->thinking == expected.reasoning &&
         thinking->signature == "EqQBCgIYAhIM1gbcDa9GJwZA" && text != nullptr &&
         text->text == expected.text && first_call != nullptr && first_call->id == "call_bench0" &&
         first_call->arguments == arguments && answer->usage == Usage{1200, 103000, 0, 800} &&
         answer->stop_reason == StopReason(StopReason::Kind::ToolUse);
}

// `with_receiver`: the fragments are queued for a reader (drained outside the
// measured time), as in a streaming call; otherwise they go nowhere, as in `chat`.
void decode(benchmark::State& state, bool with_receiver) {
  const std::vector<std::string> prepared = stream_pieces();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    auto [events, stream] = make_unbounded_channel<StreamEvent>();
    std::optional<Receiver<StreamEvent>> receiver;
    if (with_receiver) receiver.emplace(std::move(stream));
    { [[maybe_unused]] auto dropped = std::move(stream); }
    state.ResumeTiming();
    auto answer = decode_openai_stream(source_of(pieces), events);
    state.PauseTiming();
    const bool right =
        is_expected(answer) && (!receiver || receiver->size() == kContentDeltas + kOtherDeltas);
    receiver.reset();
    state.ResumeTiming();
    if (!check(state, right, "wrong answer")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recorded().body.size()));
}

void BM_OpenAiDecodeStreaming(benchmark::State& state) {
  decode(state, true);
}
void BM_OpenAiDecodeNoReceiver(benchmark::State& state) {
  decode(state, false);
}

BENCHMARK(BM_LineReaderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenAiDecodeStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenAiDecodeNoReceiver)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    const double streaming = find("BM_OpenAiDecodeStreaming");
    const double quiet = find("BM_OpenAiDecodeNoReceiver");
    if (lines <= 0 || streaming <= 0 || quiet <= 0) return;
    std::printf("\nstream: %zu payloads (%d content deltas), %.2f MB\n", recorded().payloads,
                kContentDeltas, megabytes);
    std::printf("line reader only:            %8.1f MB/s\n", megabytes / lines);
    std::printf("openai decoder, streaming:   %8.1f MB/s\n", megabytes / streaming);
    std::printf("openai decoder, no reader:   %8.1f MB/s\n", megabytes / quiet);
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
