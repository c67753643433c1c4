// The search body against ripgrep on the same tree: 24,000 searched files
// (about 70 MB) in a repository with .gitignore and .ignore files at three
// depths and ignored directories and files beside them. ripgrep runs the way
// the search runs: one thread, no memory maps (`rg -j1 --no-mmap`), its own
// process start included. Each pattern is timed for both in the same run; the
// run ends with both figures and their ratio (goal: ours at most 1.5 times
// ripgrep's). Every run checks that both found the planted lines, so a fast
// wrong answer fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/search_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "velmoran/tools/search_tool.h"

extern char** environ;

namespace velmoran::tools {
namespace {

constexpr int kTopDirectories = 20;
constexpr int kMiddleDirectories = 10;
constexpr int kLeafDirectories = 10;
constexpr int kFilesPerLeaf = 12;
// 20 × 10 × 10 × 12 = 24,000 files named fileN.rs. The ignored files written beside them are extra
// and are not counted here.
constexpr int kSearchedFiles =
    kTopDirectories * kMiddleDirectories * kLeafDirectories * kFilesPerLeaf;
// One searched file in this many holds the planted line.
constexpr int kPlantEvery = 97;

// Any failed check sets this, so main exits with 1 even though Google Benchmark only marks the
// failing run as skipped.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  state.SkipWithError(what.c_str());
}

// Makes a fresh folder from a mkdtemp pattern, where the six X's become a unique suffix, and
// aborts if it cannot. On destruction it removes the folder and everything in it. Copying is
// deleted so that two owners never remove the same folder.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "velmoran-search-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Truncates any existing file. Errors from the write are not reported.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Ten shapes, picked by file_body with a uniform index from 0 to 9. The empty one gives blank
// lines, and the last one matches the second pattern through "ParseError: 42".
const char* const kLineShapes[] = {
    "    let value = compute_total(items, offset);",
    "fn handle_request(ctx: &Context, req: Request) -> Result<Response> {",
    "    // Keep the cache warm between calls; see the notes in docs/cache.md.",
    "    if (buffer.size() > limit) { return Status::kOverflow; }",
    "import { useState, useEffect } from 'react';",
    "    self.logger.info(\"processed %d records\", count)",
    "    for (std::size_t index = 0; index < rows.size(); ++index) {",
    "}",
    "",
    "    return ParseError: 42 when the header is missing",
};

// The generated tree; removed with its folders when the program exits.
struct Tree {
  // folder holds the repository at root, and home stays empty so it can be handed to rg as HOME.
  // planted counts only the needles in searched files.
  Tree();
  BenchFolder folder;
  BenchFolder home;
  std::string root;
  int planted = 0;
};

// Returns 40 to 110 lines. When plant is set, the line at one random index is the needle, which
// matches both patterns. Without plant, planted_line is -1, which no line index equals.
std::string file_body(std::mt19937& random, bool plant) {
  std::string body;
  const int lines = std::uniform_int_distribution<int>(40, 110)(random);
  const int planted_line = plant ? std::uniform_int_distribution<int>(0, lines - 1)(random) : -1;
  for (int line = 0; line < lines; ++line) {
    if (line == planted_line) {
      body += "    process_needle_item(queue, ValueError: 7);\n";
      continue;
    }
    body += kLineShapes[std::uniform_int_distribution<int>(0, 9)(random)];
    body += '\n';
  }
  return body;
}

// Seed 7 makes the tree the same on every run. Draws are consumed in the order the files are
// written, so reordering the writes changes the content of every later file.
Tree::Tree() : root(folder.path() + "/repo") {
  std::mt19937 random(7);
  // The .git folder makes root a git repository, so both tools apply its .gitignore files. The
  // exclude rule matches no file in this tree.
  std::filesystem::create_directories(root + "/.git/info");
  write_file(root + "/.git/info/exclude", "*.swp\n");
  // Root rules hide every pkgN/build folder and every debug.log. The /target rule names nothing
  // that exists.
  write_file(root + "/.gitignore", "build/\n*.log\n/target\n");
  int searched = 0;
  for (int top = 0; top < kTopDirectories; ++top) {
    const std::string top_path = root + "/pkg" + std::to_string(top);
    std::filesystem::create_directories(top_path + "/build");
    // Package rules hide the gen folders and scratch.tmp. The !keep.tmp exception matches no file.
    write_file(top_path + "/.gitignore", "gen/\n*.tmp\n!keep.tmp\n");
    // Every ignored file carries the needle. A walker that skips a rule therefore reports more
    // than planted lines and fails the check.
    write_file(top_path + "/build/out.txt", file_body(random, true));
    for (int middle = 0; middle < kMiddleDirectories; ++middle) {
      const std::string middle_path = top_path + "/mod" + std::to_string(middle);
      std::filesystem::create_directories(middle_path + "/gen");
      write_file(middle_path + "/gen/generated.rs", file_body(random, true));
      // Middle folders 0, 3, 6 and 9 get a plain .ignore file hiding vendor/, which makes four per
      // package.
      if (middle % 3 == 0) {
        write_file(middle_path + "/.ignore", "vendor/\n*.min.js\n");
        std::filesystem::create_directories(middle_path + "/vendor");
        write_file(middle_path + "/vendor/lib.rs", file_body(random, true));
      }
      for (int leaf = 0; leaf < kLeafDirectories; ++leaf) {
        const std::string leaf_path = middle_path + "/src" + std::to_string(leaf);
        std::filesystem::create_directories(leaf_path);
        write_file(leaf_path + "/debug.log", file_body(random, true));
        write_file(leaf_path + "/scratch.tmp", file_body(random, true));
        for (int file = 0; file < kFilesPerLeaf; ++file) {
          // searched runs from 0 to 23,999 and plants at the multiples of 97, from 0 up to 23,959,
          // so planted ends at 248.
          const bool plant = searched++ % kPlantEvery == 0;
          planted += plant ? 1 : 0;
          write_file(leaf_path + "/file" + std::to_string(file) + ".rs", file_body(random, plant));
        }
      }
    }
  }
}

// Built on the first call, by whichever benchmark runs first and outside its timed loop. Both
// benchmarks share it, and it is removed at exit.
const Tree& tree() {
  static const Tree made;
  return made;
}

// Counts the newlines plus one, so a reply with two newlines counts as three lines. A reply
// starting with "(no matches found" counts as zero.
std::size_t count_result_lines(const std::string& text) {
  if (text.starts_with("(no matches found")) return 0;
  std::size_t lines = 1;
  for (char c : text)
    lines += c == '\n' ? 1 : 0;
  return lines;
}

// Runs rg on the tree, its output into a file; the number of lines it
// printed, or -1 when it failed.
long run_ripgrep(const Tree& built, const std::string& pattern, const std::string& output) {
  // rg's environment holds only HOME, set to the empty home folder, and PATH. With --no-config, no
  // user setting or global ignore file reaches it.
  const std::string home = "HOME=" + built.home.path();
  std::vector<std::string> arguments = {
      "rg",           "-j1",     "--no-mmap", "--no-config", "--no-messages", "--line-number",
      "--no-heading", "--color", "never",     "-e",          pattern,         built.root};
  // argv points into the strings held by arguments, so those strings must stay alive until
  // posix_spawnp returns.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  std::string home_variable = home;
  envp.push_back(home_variable.data());
  // The parent's PATH is passed on, with /usr/bin:/bin used when it is unset.
  std::string path_variable =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  envp.push_back(path_variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the output file, truncated on each run, so the count
  // covers this run only.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "rg", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // rg exits with 0 when it matched and 1 when it matched nothing. A higher code, a signal or a
  // failed wait all count as failure.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return -1;
  }
  // Reading the file back happens inside the timed iteration.
  std::ifstream in(output, std::ios::binary);
  long lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  return lines;
}

// Pattern 0 matches only the needle. Pattern 1 also matches the ParseError shape, so its count has
// no fixed expectation.
const char* const kPatterns[] = {"process_ne+dle_item", "[A-Z][a-z]+Error: [0-9]+"};

// The expected count per pattern: the planted lines, plus the shape that
// matches the second pattern, counted by ripgrep's first run and checked
// against ours.
void BM_Search(benchmark::State& state) {
  const Tree& built = tree();
  const std::string pattern = kPatterns[state.range(0)];
  SearchOptions options;
  // The limit is far above any count here, so no match is cut off.
  options.max_results = 10'000'000;
  options.walker.global_git_ignore = std::filesystem::path();
  std::size_t found = 0;
  for (auto _ : state) {
    Result<std::string> result = run_search(pattern, built.root, false, options);
    if (!result) return fail(state, result.error().to_string());
    // found keeps only the last iteration's count, which is checked after the loop.
    found = count_result_lines(*result);
    benchmark::DoNotOptimize(result);
  }
  // Only pattern 0 has a known answer, 248 lines. Pattern 1 is checked in BM_Ripgrep against rg's
  // count.
  if (state.range(0) == 0 && found != static_cast<std::size_t>(built.planted)) {
    return fail(state, "found " + std::to_string(found) + " planted lines of " +
                           std::to_string(built.planted));
  }
  state.counters["lines"] = static_cast<double>(found);
  state.counters["files"] = kSearchedFiles;
}

void BM_Ripgrep(benchmark::State& state) {
  const Tree& built = tree();
  const std::string pattern = kPatterns[state.range(0)];
  const std::string output = built.folder.path() + "/rg-output.txt";
  long found = 0;
  for (auto _ : state) {
    found = run_ripgrep(built, pattern, output);
    if (found < 0) return fail(state, "rg failed (is ripgrep installed?)");
  }
  if (state.range(0) == 0 && found != built.planted) {
    return fail(state, "rg found " + std::to_string(found) + " planted lines of " +
                           std::to_string(built.planted));
  }
  // One untimed run of the search after the loop, requiring the same line count as rg for both
  // patterns.
  SearchOptions options;
  options.max_results = 10'000'000;
  options.walker.global_git_ignore = std::filesystem::path();
  Result<std::string> ours = run_search(pattern, built.root, false, options);
  if (!ours || count_result_lines(*ours) != static_cast<std::size_t>(found)) {
    return fail(state, "rg and the search disagree on the number of lines");
  }
  state.counters["lines"] = static_cast<double>(found);
}

// Real time: ripgrep's work happens in a child process the CPU timer can't see.
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ripgrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the per-iteration real times to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only per-iteration results, not aggregates, keyed by function and argument, as in
  // "BM_Search/0". GetAdjustedRealTime is in the run's unit, so dividing by the multiplier gives
  // seconds: 250 ms becomes 250 / 1000 = 0.25 s.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints one line per pattern, only when both runs succeeded. For example, 300 ms against 240 ms
  // prints a ratio of 1.25.
  void print_summary() const {
    std::printf("\ntree: %d searched files\n", kSearchedFiles);
    for (int index = 0; index < 2; ++index) {
      const std::string suffix = "/" + std::to_string(index);
      auto ours = seconds_.find("BM_Search" + suffix);
      auto rg = seconds_.find("BM_Ripgrep" + suffix);
      if (ours == seconds_.end() || rg == seconds_.end()) continue;
      std::printf(
          "pattern %-26s search %8.1f ms   rg -j1 --no-mmap %8.1f ms   ratio %.2f (goal <= 1.5)\n",
          kPatterns[index], ours->second * 1e3, rg->second * 1e3, ours->second / rg->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace velmoran::tools

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Fails on arguments that Initialize did not consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmoran::tools::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after all benchmarks, so the map holds both sides of every pattern.
  reporter.print_summary();
  benchmark::Shutdown();
  return velmoran::tools::g_failed ? 1 : 0;
}
