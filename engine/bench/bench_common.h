// What the benchmark programs share around Google Benchmark: a failed check
// that fails the whole run, each measurement's time kept for the summary
// printed after the table, and a body handed out in the chunks a connection
// would deliver.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/llm/sse_stream.h"

namespace velmoran::bench {

// The size of the chunks a streamed body arrives in.
constexpr std::size_t kPieceSize = 16384;

// Skips the measurement with `what` when `ok` is false and makes the program
// exit with 1, so a fast wrong answer never passes for a result.
bool check(benchmark::State& state, bool ok, const char* what);

// The usual console table, keeping each measurement's real time per iteration
// for the summary.
class TimingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // Seconds per iteration of the measurement `function_name`; 0 when it did
  // not run or failed.
  double seconds(std::string_view function_name) const;

 private:
  std::map<std::string, double, std::less<>> seconds_;
};

// A program's whole `main`: runs the benchmarks chosen on the command line,
// then `summary` with their times. Returns the exit code.
int run_benchmarks(int argc, char** argv,
                   const std::function<void(const TimingReporter&)>& summary);

// One "label:   1234.5 MB/s" summary line, the label padded to `width` so the
// figures line up.
void print_throughput(int width, const char* label, double megabytes, double seconds);

// `body` cut into chunks of `kPieceSize`.
std::vector<std::string> stream_pieces(const std::string& body);

// Hands out `pieces` in order (moving each out, as a connection hands over
// what it read), then the end of the body.
llm::BodyChunkSource source_of(std::vector<std::string>& pieces);

}  // namespace velmoran::bench
