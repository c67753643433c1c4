// The strict JSON reader on the two sizes it meets most: one streamed
// chat-completion chunk (parsed once per delta by every decoder) and a large
// document such as a saved conversation or a tool's result.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/json_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "velmoran/base/json.h"

namespace velmoran::json {
namespace {

constexpr std::string_view kChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1745923140,)"
    R"("choices":[{"delta":{"content":" the"},"finish_reason":null}]})";

// About 1 MB: messages with text, escapes, numbers and nested arrays.
std::string large_document() {
  std::string text = R"({"version":3,"messages":[)";
  for (int index = 0; text.size() < (1u << 20); ++index) {
    if (index > 0) text += ',';
    text += R"({"role":"assistant","index":)" + std::to_string(index) +
            R"(,"content":"Line one of the answer,\nwith a \"quote\", a tab\t and caf\u00e9.",)"
            R"("score":)" +
            std::to_string(index * 0.37) +
            R"(,"tokens":[101,2054,2003,1996,3437,102],"done":true,"extra":null})";
  }
  text += "]}";
  return text;
}

void run(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto value = parse(text);
    if (!value) {
      state.SkipWithError("the benchmark's text failed to parse");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ParseChunk(benchmark::State& state) {
  run(state, kChunk);
}

void BM_ParseLargeDocument(benchmark::State& state) {
  static const std::string text = large_document();
  run(state, text);
}

BENCHMARK(BM_ParseChunk);
BENCHMARK(BM_ParseLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmoran::json

BENCHMARK_MAIN();
