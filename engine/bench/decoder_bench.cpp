/*
 * Measures one vendor's stream decoder against the bare line reader it sits on, using the
 * `DecoderBench` that a vendor program passes to `run_decoder_bench`. That function records the
 * stream once and registers three benchmarks that share it by reference: the line reader alone,
 * then the decoder with and without a receiver. After the runs it hands `print_summary` the
 * measured times. Each round checks its own result and stops the benchmark on the first wrong one.
 * Copying input and verifying output happen with timing paused, so only reading and decoding are
 * measured.
 */
#include "decoder_bench.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "bench_common.h"

namespace velmoran::bench {
namespace {

using llm::StreamEvent;

// Each payload only bumps a count and a byte total, so this time is the floor that decoding is
// compared against.
void line_reader_only(benchmark::State& state, const RecordedStream& stream) {
  const std::vector<std::string> prepared = stream_pieces(stream.body);
  for (auto _ : state) {
    // Every round gets its own copy of the prepared pieces, made while timing is paused, so the
    // copy's cost stays out of the measurement.
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    state.ResumeTiming();
    std::size_t payloads = 0;
    std::size_t bytes = 0;
    auto end =
        llm::read_sse_stream(source_of(pieces), [&](std::string_view payload) -> Result<bool> {
          ++payloads;
          bytes += payload.size();
          return true;
        });
    benchmark::DoNotOptimize(bytes);
    // A failed read or a count different from `stream.payloads` ends the loop at the first bad
    // round.
    if (!check(state, end.has_value() && payloads == stream.payloads, "wrong payload count")) {
      break;
    }
  }
  // Bytes are the whole body per iteration, so MB/s is comparable across all three benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.body.size()));
}

// `with_receiver`: the fragments are queued for a reader (drained outside the
// measured time), as in a streaming call; otherwise they go nowhere, as in `chat`.
void decode(benchmark::State& state, const DecoderBench& bench, const RecordedStream& stream,
            bool with_receiver) {
  const std::vector<std::string> prepared = stream_pieces(stream.body);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> pieces = prepared;
    auto [events, fragments] = make_unbounded_channel<StreamEvent>();
    std::optional<Receiver<StreamEvent>> receiver;
    if (with_receiver) receiver.emplace(std::move(fragments));
    { [[maybe_unused]] auto dropped = std::move(fragments); }
    state.ResumeTiming();
    auto answer = bench.decode(source_of(pieces), events);
    // Checking and dropping the queued fragments happen with timing paused. With a receiver, it
    // must hold exactly `streamed_events` fragments, for example 101,000 for the OpenAI stream.
    state.PauseTiming();
    const bool right = bench.is_expected(answer, stream) &&
                       (!receiver || receiver->size() == bench.streamed_events);
    receiver.reset();
    state.ResumeTiming();
    if (!check(state, right, "wrong answer")) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.body.size()));
}

void print_summary(const TimingReporter& reporter, const DecoderBench& bench,
                   const RecordedStream& stream, const std::string& streaming_name,
                   const std::string& quiet_name) {
  const double megabytes = static_cast<double>(stream.body.size()) / 1e6;
  const double lines = reporter.seconds("BM_LineReaderOnly");
  const double streaming = reporter.seconds(streaming_name);
  const double quiet = reporter.seconds(quiet_name);
  // Prints nothing unless all three times are positive, which also keeps the ratio's divisor above
  // zero.
  if (lines <= 0 || streaming <= 0 || quiet <= 0) return;
  std::printf("\nstream: %zu payloads (%s), %.2f MB\n", stream.payloads, stream.contents.c_str(),
              megabytes);
  const std::string decoder = std::string(bench.vendor) + " decoder, ";
  // Pads to the longest label plus two spaces: for "openai", the prefix "openai decoder, " (16)
  // plus "no reader:" (10) plus 2 gives 28.
  const int width = static_cast<int>(decoder.size() + std::string_view("no reader:").size()) + 2;
  print_throughput(width, "line reader only:", megabytes, lines);
  print_throughput(width, (decoder + "streaming:").c_str(), megabytes, streaming);
  print_throughput(width, (decoder + "no reader:").c_str(), megabytes, quiet);
  // Above 1, the streaming decoder is slower than reading alone; 2.00 means twice the line
  // reader's time.
  std::printf("decoder / line reader time: %.2f\n", streaming / lines);
}

}  // namespace

int run_decoder_bench(int argc, char** argv, const DecoderBench& bench) {
  const RecordedStream stream = bench.record();
  // With `measured` "OpenAi" the two names are "BM_OpenAiDecodeStreaming" and
  // "BM_OpenAiDecodeNoReceiver", and `print_summary` looks them up by the same strings.
  const std::string streaming_name = "BM_" + std::string(bench.measured) + "DecodeStreaming";
  const std::string quiet_name = "BM_" + std::string(bench.measured) + "DecodeNoReceiver";
  // Each benchmark runs for at least 2 seconds. The lambdas capture `stream`, `bench` and the
  // names by reference, which stay alive because the runs happen inside this call.
  benchmark::RegisterBenchmark("BM_LineReaderOnly",
                               [&](benchmark::State& state) { line_reader_only(state, stream); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(streaming_name.c_str(),
                               [&](benchmark::State& state) { decode(state, bench, stream, true); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(
      quiet_name.c_str(), [&](benchmark::State& state) { decode(state, bench, stream, false); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  return run_benchmarks(argc, argv, [&](const TimingReporter& reporter) {
    print_summary(reporter, bench, stream, streaming_name, quiet_name);
  });
}

}  // namespace velmoran::bench
