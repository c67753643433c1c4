/*
 * Shared helpers for the benchmark programs. check records a failure in a file-wide flag, and
 * run_benchmarks turns that flag into the exit code once every benchmark and the summary have run.
 * TimingReporter keeps each benchmark's seconds per iteration for that summary. stream_pieces and
 * source_of hand out a body in fixed-size chunks.
 */
#include "bench_common.h"

#include <cstdio>
#include <optional>
#include <utility>

namespace velmoran::bench {
namespace {

// Set by check and never cleared, so one failed check fails the whole program.
bool g_failed = false;

}  // namespace

bool check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) {
    g_failed = true;
    state.SkipWithError(what);
  }
  return ok;
}

void TimingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // Only plain iteration runs that did not fail are kept. Aggregate rows and skipped runs leave
    // no entry, so seconds() gives 0 for them.
    if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
      // Converts from the run's time unit to seconds. For example, 12.5 in milliseconds divided by
      // 1000 gives 0.0125 s.
      seconds_[run.run_name.function_name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

double TimingReporter::seconds(std::string_view function_name) const {
  auto found = seconds_.find(function_name);
  return found == seconds_.end() ? 0.0 : found->second;
}

int run_benchmarks(int argc, char** argv,
                   const std::function<void(const TimingReporter&)>& summary) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program with exit code 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

void print_throughput(int width, const char* label, double megabytes, double seconds) {
  std::printf("%-*s%8.1f MB/s\n", width, label, megabytes / seconds);
}

std::vector<std::string> stream_pieces(const std::string& body) {
  std::vector<std::string> pieces;
  // The last piece may be short: a 40,000-byte body gives 16,384, 16,384 and 7,232. An empty body
  // gives no pieces.
  for (std::size_t offset = 0; offset < body.size(); offset += kPieceSize) {
    pieces.push_back(body.substr(offset, kPieceSize));
  }
  return pieces;
}

llm::BodyChunkSource source_of(std::vector<std::string>& pieces) {
  // `pieces` is captured by reference, so it must outlive the source. Each piece is moved out, so
  // the vector can be drawn from only once.
  return [&pieces, next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    // An empty optional marks the end of the body. It is returned again on every later call.
    if (next == pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(pieces[next++]));
  };
}

}  // namespace velmoran::bench
