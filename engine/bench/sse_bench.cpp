// Server-sent-event decoding against the HTTP transport that feeds it.
//
// The same stream of 100,000 data lines (shaped like a provider's deltas) is
//   - decoded from memory (the stream loop alone),
//   - moved through a loopback connection by the real client without decoding
//     (the transport alone),
//   - moved and decoded together,
// and the run ends with the ratio of decoding time to transport time (the goal
// is below 0.25) and the latency of cancelling a silent stream. Every run
// checks what it decoded or received, so a fast wrong answer fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/sse_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support/loopback_server.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

using bench::check;
using bench::kPieceSize;
using testing::LoopbackServer;
using testing::ScriptedResponse;

constexpr int kLines = 100'000;

const std::string& stream() {
  static const std::string text = [] {
    std::string built;
    for (int line_idx = 0; line_idx < kLines; ++line_idx) {
      built +=
          "data: {\"id\":\"chatcmpl-42\",\"object\":\"chat.completion.chunk\",\"choices\":"
          "[{\"index\":0,\"delta\":{\"content\":\"token " +
          std::to_string(line_idx) + "\"}}]}\n\n";
    }
    return built;
  }();
  return text;
}

// Counts payloads and their bytes, so the work cannot be optimised away and
// can be checked.
struct Tally {
  std::size_t payloads = 0;
  std::size_t bytes = 0;
  SsePayloadHandler handler() {
    return [this](std::string_view payload) -> Result<bool> {
      ++payloads;
      bytes += payload.size();
      return true;
    };
  }
};

void BM_DecodeFromMemory(benchmark::State& state) {
  const std::string& body = stream();
  const std::vector<std::string> prepared = bench::stream_pieces(body);
  for (auto _ : state) {
    // Fresh pieces for each round, made outside the measured time: only the
    // decoding counts.
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    state.ResumeTiming();
    Tally tally;
    auto end = read_sse_stream(bench::source_of(pieces), tally.handler());
    benchmark::DoNotOptimize(tally.bytes);
    if (!check(state, end.has_value() && tally.payloads == kLines, "wrong payload count")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

struct Loopback {
  LoopbackServer server;
  std::shared_ptr<HttpClient> client =
      HttpClient::create({std::chrono::seconds(30), std::chrono::seconds(30)}).value();
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

void BM_TransportOnly(benchmark::State& state) {
  const std::string& body = stream();
  Loopback& net = loopback();
  CancellationToken token;
  const ScriptedResponse scripted = ScriptedResponse::event_stream(body, kPieceSize);
  for (auto _ : state) {
    state.PauseTiming();
    net.server.push(scripted);
    state.ResumeTiming();
    auto response =
        post_json_stream(*net.client, net.server.url(), {}, json::Json::object(), token);
    if (!check(state, response.has_value(), "request failed")) break;
    std::size_t received = 0;
    for (;;) {
      auto chunk = response->next_chunk(token);
      if (!chunk || !chunk->has_value()) break;
      received += (*chunk)->size();
    }
    if (!check(state, received == body.size(), "wrong byte count")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_TransportAndDecode(benchmark::State& state) {
  const std::string& body = stream();
  Loopback& net = loopback();
  CancellationToken token;
  const ScriptedResponse scripted = ScriptedResponse::event_stream(body, kPieceSize);
  for (auto _ : state) {
    state.PauseTiming();
    net.server.push(scripted);
    state.ResumeTiming();
    auto response =
        post_json_stream(*net.client, net.server.url(), {}, json::Json::object(), token);
    if (!check(state, response.has_value(), "request failed")) break;
    Tally tally;
    auto end = read_sse_stream(*response, token, tally.handler());
    if (!check(state, end.has_value() && tally.payloads == kLines, "wrong payload count")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// From the moment another thread cancels until the blocked read returns.
void BM_CancelSilentStream(benchmark::State& state) {
  Loopback& net = loopback();
  double worst = 0;
  for (auto _ : state) {
    ScriptedResponse quiet = ScriptedResponse::event_stream("data: 1\n", 64);
    quiet.stall = true;
    net.server.push(quiet);
    CancellationToken token;
    auto response =
        post_json_stream(*net.client, net.server.url(), {}, json::Json::object(), token);
    if (!check(state, response.has_value(), "request failed")) break;
    auto first = response->next_chunk(token);
    if (!check(state, first && first->has_value(), "no first piece")) break;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      token.cancel();
    });
    auto result = response->next_chunk(token);
    auto returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    if (!check(state,
               !result && result.error().request() &&
                   result.error().request()->message == kRequestCancelled,
               "not cancelled")) {
      break;
    }
    double latency = std::chrono::duration<double>(
                         std::chrono::steady_clock::duration(returned_at - cancelled_at.load()))
                         .count();
    worst = std::max(worst, latency);
    state.SetIterationTime(latency);
  }
  state.counters["worst_ms"] = worst * 1000;
}

BENCHMARK(BM_DecodeFromMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TransportAndDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CancelSilentStream)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

void print_summary(const bench::TimingReporter& reporter) {
  const double megabytes = static_cast<double>(stream().size()) / 1e6;
  const double decode = reporter.seconds("BM_DecodeFromMemory");
  const double transport = reporter.seconds("BM_TransportOnly");
  const double both = reporter.seconds("BM_TransportAndDecode");
  if (decode <= 0 || transport <= 0 || both <= 0) return;
  std::printf("\nstream: %d data lines, %.2f MB\n", kLines, megabytes);
  constexpr int kWidth = 24;
  bench::print_throughput(kWidth, "decode from memory:", megabytes, decode);
  bench::print_throughput(kWidth, "loopback, no decoding:", megabytes, transport);
  bench::print_throughput(kWidth, "loopback with decoding:", megabytes, both);
  std::printf("decoding / transport time: %.3f (goal < 0.25)\n", decode / transport);
}

}  // namespace
}  // namespace velmoran::llm

int main(int argc, char** argv) {
  return velmoran::bench::run_benchmarks(argc, argv, velmoran::llm::print_summary);
}
