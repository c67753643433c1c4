// The file tools on large inputs: read_file of a window near the end of a
// 1 GiB file, and list_dir of a folder of 200,000 entries. Each prints its
// time and the peak memory the process reached during the run, next to a
// plain system-call loop over the same input as the floor.
//
// The 1 GiB file is sparse (ftruncate), so it costs no disk: its first line is
// the hole of zero bytes, followed by lines 2 to 1001; it is read once before
// the runs so that every run finds it in the page cache. Everything lives in
// a temporary folder that is removed at the end.
//
//   build-rel/bin/file_tools_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "velmoran/tools/list_dir_tool.h"
#include "velmoran/tools/read_file_tool.h"

namespace {

namespace fs = std::filesystem;
using velmoran::tools::ListDirTool;
using velmoran::tools::NoClientFs;
using velmoran::tools::ReadFileTool;
using velmoran::tools::ToolContext;

constexpr off_t kHugeFileSize = off_t{1} << 30;
constexpr int kTailLines = 1000;  // lines 2 to 1001
constexpr int kFolderEntries = 200000;

fs::path g_folder;

// "VmHWM" or "VmRSS" of /proc/self/status, in KiB.
long memory_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

// Resets the peak to the current resident size, so that each benchmark's
// peak is its own.
void reset_peak_memory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

void report_memory(benchmark::State& state, long rss_before) {
  const long peak = memory_kib("VmHWM");
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["peak_growth_KiB"] = static_cast<double>(peak - rss_before);
}

ToolContext context() {
  ToolContext ctx;
  ctx.work_dir = g_folder;
  ctx.cwd = g_folder;
  ctx.client_fs = std::make_shared<NoClientFs>();
  return ctx;
}

std::string tail_lines() {
  std::string tail = "\n";
  for (int number = 2; number <= kTailLines + 1; ++number) {
    tail += "line " + std::to_string(number) + "\n";
  }
  return tail;
}

bool make_inputs() {
  const std::string tail = tail_lines();
  const fs::path huge = g_folder / "huge.txt";
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const off_t tail_start = kHugeFileSize - static_cast<off_t>(tail.size());
  const bool made =
      ::ftruncate(fd, kHugeFileSize) == 0 &&
      ::pwrite(fd, tail.data(), tail.size(), tail_start) == static_cast<ssize_t>(tail.size());
  ::close(fd);
  if (!made) return false;

  const fs::path folder = g_folder / "many";
  fs::create_directory(folder);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int number = 0; number < kFolderEntries; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "e%06d", number);
    const int entry = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (entry < 0) return false;
    ::close(entry);
  }
  // Settles the write-back of 200,000 new entries, which would otherwise
  // compete with the first runs.
  const bool settled = ::syncfs(dir_fd) == 0;
  ::close(dir_fd);
  return settled;
}

// Reads the whole file once: reading a hole fills the page cache with zero
// pages, which only the first reader pays for.
void warm_page_cache() {
  const int fd = ::open((g_folder / "huge.txt").c_str(), O_RDONLY | O_CLOEXEC);
  static char buffer[1 << 20];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void BM_ReadFileWindowNearTheEnd(benchmark::State& state) {
  const ReadFileTool tool;
  const ToolContext ctx = context();
  std::string expected;
  for (int number = 990; number <= 999; ++number)
    expected += "line " + std::to_string(number) + "\n";
  expected += "[lines 990\u2013999 of 1001 shown; call again with offset=1000 to read on]";
  const long rss_before = memory_kib("VmRSS");
  reset_peak_memory();
  for (auto _ : state) {
    auto result = tool.execute(R"({"path":"huge.txt","offset":990,"limit":10})", ctx);
    if (!result || *result != expected) {
      state.SkipWithError(result ? "wrong window" : result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  report_memory(state, rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kHugeFileSize);
}

// The floor: reading the same bytes with the same buffer size, looking for
// line feeds and nothing else.
void BM_RawReadSameFile(benchmark::State& state) {
  const fs::path huge = g_folder / "huge.txt";
  const long rss_before = memory_kib("VmRSS");
  reset_peak_memory();
  for (auto _ : state) {
    const int fd = ::open(huge.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[8192];
    long line_feeds = 0;
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      for (const char* at = buffer;
           (at = static_cast<const char*>(std::memchr(at, '\n', buffer + got - at))) != nullptr;
           ++at) {
        ++line_feeds;
      }
    }
    ::close(fd);
    if (line_feeds != kTailLines + 1) {
      state.SkipWithError("wrong line count");
      break;
    }
  }
  report_memory(state, rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kHugeFileSize);
}

void BM_ListDirManyEntries(benchmark::State& state) {
  const ListDirTool tool;
  const ToolContext ctx = context();
  std::string expected;
  for (int number = 0; number < 500; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "e%06d\n", number);
    expected += name;
  }
  expected += "... [199500 more entries omitted]";
  const long rss_before = memory_kib("VmRSS");
  reset_peak_memory();
  for (auto _ : state) {
    auto result = tool.execute(R"({"path":"many"})", ctx);
    if (!result || *result != expected) {
      state.SkipWithError(result ? "wrong listing" : result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  report_memory(state, rss_before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolderEntries);
}

// The floor: reading the same folder's entries without keeping any.
void BM_RawReaddirSameFolder(benchmark::State& state) {
  const fs::path folder = g_folder / "many";
  const long rss_before = memory_kib("VmRSS");
  reset_peak_memory();
  for (auto _ : state) {
    DIR* stream = ::opendir(folder.c_str());
    int entries = 0;
    while (const dirent* record = ::readdir(stream)) {
      if (record->d_name[0] != '.') ++entries;
    }
    ::closedir(stream);
    if (entries != kFolderEntries) {
      state.SkipWithError("wrong entry count");
      break;
    }
  }
  report_memory(state, rss_before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolderEntries);
}

BENCHMARK(BM_ReadFileWindowNearTheEnd)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawReadSameFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListDirManyEntries)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawReaddirSameFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "velmoran-file-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_folder = fs::canonical(pattern);
  int status = 0;
  if (!make_inputs()) {
    std::perror("creating the inputs");
    status = 1;
  } else {
    warm_page_cache();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
  return status;
}
