// Listing one folder of 20,000 entries five levels below the base folder,
// with .gitignore and .ignore files at four levels on the way, against
// ripgrep listing the same folder (`rg --files --max-depth 1`, its own
// process start included) in the same run. The run ends with both figures
// and their ratio (goal: the listing at most 1.5 times ripgrep's time). Every
// run checks the number of entries each side found, so a fast wrong answer
// fails.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/artifacts_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "velmoran/app/artifacts/artifacts.h"

extern char** environ;

namespace velmoran::app {
namespace {

constexpr int kEntries = 20000;
constexpr int kFolders = 1000;
constexpr const char* kListed = "l1/l2/l3/l4/big";

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The generated tree; removed when the program exits.
struct Tree {
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root;
  // What each side must find: every listed entry (folders, files and the
  // folder's own .gitignore) and the files ripgrep prints (no hidden ones).
  int expected_listed = 0;
  int expected_rg_files = 0;
};

// Which of the shapes a file gets, and whether the rules keep it.
struct FileShape {
  const char* prefix;
  const char* suffix;
  bool kept;
};
constexpr FileShape kShapes[] = {
    {"file", ".txt", true},      {"module", ".rs", true},    {"debug", ".log", false},
    {"keep", ".log", true},      {"scratch", ".tmp", false}, {"old", ".bak", false},
    {"generated-", ".c", false}, {"notes", ".md", true},
};

Tree::Tree() {
  std::string pattern = std::filesystem::temp_directory_path() / "velmoran-artifacts-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  const std::string listed = root + "/" + kListed;
  std::filesystem::create_directories(listed);
  // A repository, so that ripgrep reads the .gitignore files too.
  std::filesystem::create_directories(root + "/.git");
  write_file(root + "/.gitignore", "*.log\nbuild/\ntarget/\n");
  write_file(root + "/l1/.ignore", "*.tmp\n*.swp\n");
  write_file(root + "/l1/l2/l3/.gitignore", "!keep*.log\n*.bak\n/unrelated\n");
  write_file(listed + "/.gitignore", "/generated-*\n");
  expected_listed = 1;  // the .gitignore
  for (int folder = 0; folder < kFolders; ++folder) {
    std::filesystem::create_directory(listed + "/dir" + std::to_string(folder));
    ++expected_listed;
  }
  constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];
  for (int file = 0; file < kEntries - kFolders; ++file) {
    const FileShape& shape = kShapes[file % kShapeCount];
    write_file(listed + "/" + shape.prefix + std::to_string(file) + shape.suffix, "x\n");
    if (shape.kept) {
      ++expected_listed;
      ++expected_rg_files;
    }
  }
}

const Tree& tree() {
  static const Tree made;
  return made;
}

// Runs rg on the listed folder, its output into a file; the number of lines
// it printed, or -1 when it failed.
long run_ripgrep(const Tree& built, const std::string& output) {
  std::vector<std::string> arguments = {"rg",          "--no-config", "--files",
                                        "--max-depth", "1",           built.root + "/" + kListed};
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return -1;
  }
  std::ifstream in(output, std::ios::binary);
  long lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  return lines;
}

void BM_ListArtifacts(benchmark::State& state) {
  const Tree& built = tree();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto entries = list_artifacts(built.root, kListed);
    if (!bench::check(state, entries.has_value(), "the listing failed")) return;
    listed = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  bench::check(state, listed == static_cast<std::size_t>(built.expected_listed),
               "the listing found the wrong number of entries");
  state.counters["entries"] = static_cast<double>(listed);
}

void BM_Ripgrep(benchmark::State& state) {
  const Tree& built = tree();
  const std::string output = built.root + "/rg-output.txt";
  long found = 0;
  for (auto _ : state) {
    found = run_ripgrep(built, output);
    if (!bench::check(state, found >= 0, "rg failed (is ripgrep installed?)")) return;
  }
  bench::check(state, found == built.expected_rg_files, "rg found the wrong number of files");
  state.counters["files"] = static_cast<double>(found);
}

// Real time: ripgrep's work happens in a child process the CPU timer can't see.
BENCHMARK(BM_ListArtifacts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace velmoran::app

int main(int argc, char** argv) {
  return velmoran::bench::run_benchmarks(argc, argv, [](const velmoran::bench::TimingReporter& r) {
    const double ours = r.seconds("BM_ListArtifacts");
    const double rg = r.seconds("BM_Ripgrep");
    if (ours == 0.0 || rg == 0.0) return;
    std::printf(
        "\nfolder of %d entries, 5 levels down, ignore files at 4 levels\n"
        "list_artifacts %8.2f ms   rg --files --max-depth 1 %8.2f ms   ratio %.2f (goal <= 1.5)\n",
        velmoran::app::kEntries, ours * 1e3, rg * 1e3, ours / rg);
  });
}
