// The memory store at the size of a long-lived agent: 100,000 notes with
// 768-dimension vectors (1,000 of them still without a vector, as during a
// back-fill).
//   - insert rate: every note through insert_memory, one transaction each;
//   - keyword search (FTS5, bm25), vector search (vec0 KNN, cosine) and the
//     hybrid search of search_memory (count of notes without a vector,
//     keyword search among them, vector search), each for 5 results;
//   - the floor the vector search is measured against: a plain sequential
//     read of the same vectors out of the same file (vec0's own chunk
//     blobs), once alone and once with the cosine distances and a top-5
//     selection computed over them in plain C++.
// vec0's scan is the library's, so the ratio to the floor is a figure to
// watch, not a gate. Every run checks its answer, so a fast wrong result
// fails.
//
// The database goes to VELMORAN_BENCH_DIR when set, else /dev/shm (memory:
// the figures are then SQLite's and vec0's, not the disk's flushes), else the
// temporary folder.
//
//   cmake -DVELMORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && build/bin/rag_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "velmoran/rag/memory_store.h"
#include "velmoran/sqlite/database.h"

namespace velmoran::rag {
namespace {

constexpr std::size_t kNotes = 100'000;
constexpr std::size_t kUnembedded = 1'000;
constexpr std::size_t kDimensions = 768;
constexpr std::size_t kWords = 2'000;
constexpr std::uint64_t kResults = 5;
// The note whose own vector is the query of every vector search.
constexpr std::size_t kTargetNote = 31'337;

bool g_failed = false;

void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  state.SkipWithError(what.c_str());
}

std::filesystem::path bench_parent() {
  if (const char* chosen = std::getenv("VELMORAN_BENCH_DIR"); chosen != nullptr && *chosen) {
    return chosen;
  }
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A folder for the database, removed at exit.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = bench_parent() / "velmoran-rag-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string word(std::size_t index) {
  // Appending rather than "w" + text: GCC 12 warns wrongly (-Wrestrict) on
  // the latter in optimised builds.
  std::string text("w");
  text += std::to_string(index % kWords);
  return text;
}

// Note i mentions two words of the vocabulary, so that a word appears in
// about one note in a thousand.
std::string note_text(std::size_t index) {
  return "note " + std::to_string(index) + " about " + word(index * 7 + 3) + " and " +
         word(index * 13 + 11);
}

struct Corpus {
  std::vector<float> vectors;  // kNotes rows of kDimensions, row i for note id i + 1
  std::span<const float> row(std::size_t index) const {
    return std::span<const float>(vectors).subspan(index * kDimensions, kDimensions);
  }
};

Corpus make_corpus() {
  Corpus corpus;
  corpus.vectors.resize(kNotes * kDimensions);
  std::mt19937 generator(20250301);
  std::normal_distribution<float> gaussian(0.0F, 1.0F);
  for (float& value : corpus.vectors)
    value = gaussian(generator);
  return corpus;
}

struct Fixture {
  BenchFolder folder;
  Corpus corpus;
  std::shared_ptr<MemoryStore> store;
  std::filesystem::path path;
};

Fixture* g_fixture = nullptr;

// Builds the store through the store's own operations and reports the rate.
bool build_fixture(Fixture& fixture) {
  fixture.corpus = make_corpus();
  fixture.path = fixture.folder.path() / "memory.db";
  auto store = open_memory_store(fixture.path);
  if (!store.has_value()) {
    std::fprintf(stderr, "open failed: %s\n", store.error().to_string().c_str());
    return false;
  }
  fixture.store = *store;
  if (!fixture.store->ensure_embedding_space("bench-768", kDimensions).has_value()) return false;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < kNotes; ++index) {
    std::optional<std::span<const float>> vector;
    if (index < kNotes - kUnembedded) vector = fixture.corpus.row(index);
    auto record = fixture.store->insert_memory(note_text(index), vector);
    if (!record.has_value() || record->id != static_cast<std::int64_t>(index + 1)) {
      std::fprintf(stderr, "insert %zu failed\n", index);
      return false;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "insert_memory: %zu notes (%zu with %zu-dimension vectors) in %.1f s: %.0f notes/s, "
      "%.1f us per note\n",
      kNotes, kNotes - kUnembedded, kDimensions, seconds, kNotes / seconds, seconds * 1e6 / kNotes);
  std::printf("database folder: %s (database %.0f MB)\n", fixture.folder.path().c_str(),
              static_cast<double>(std::filesystem::file_size(fixture.path)) / 1e6);
  return true;
}

void BM_KeywordSearch(benchmark::State& state) {
  MemoryStore& store = *g_fixture->store;
  const std::string query = word(kTargetNote * 7 + 3) + " " + word(kTargetNote * 13 + 11);
  for (auto _ : state) {
    auto hits = store.keyword_search(query, kResults, false);
    if (!hits.has_value() || hits->size() != kResults) return fail(state, "keyword search");
    benchmark::DoNotOptimize(hits->data());
  }
}
BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond);

void BM_VectorSearch(benchmark::State& state) {
  MemoryStore& store = *g_fixture->store;
  const auto query = g_fixture->corpus.row(kTargetNote);
  for (auto _ : state) {
    auto hits = store.vector_search(query, kResults);
    if (!hits.has_value() || hits->size() != kResults ||
        hits->front().id != static_cast<std::int64_t>(kTargetNote + 1) ||
        std::fabs(hits->front().score - 1.0F) > 1e-4F) {
      return fail(state, "vector search");
    }
    benchmark::DoNotOptimize(hits->data());
  }
}
BENCHMARK(BM_VectorSearch)->Unit(benchmark::kMillisecond);

// The store calls of search_memory's hybrid search, in its order.
void BM_HybridSearch(benchmark::State& state) {
  MemoryStore& store = *g_fixture->store;
  const auto query_vector = g_fixture->corpus.row(kTargetNote);
  const std::size_t unembedded_note = kNotes - 10;
  const std::string query = word(unembedded_note * 7 + 3);
  for (auto _ : state) {
    auto count = store.count_unembedded_memories();
    if (!count.has_value() || *count != kUnembedded) return fail(state, "count");
    auto hits = store.keyword_search(query, kResults, true);
    auto nearest = store.vector_search(query_vector, kResults);
    if (!hits.has_value() || hits->empty() || !nearest.has_value() ||
        nearest->front().id != static_cast<std::int64_t>(kTargetNote + 1)) {
      return fail(state, "hybrid search");
    }
    for (auto& hit : *nearest)
      hits->push_back(std::move(hit));
    hits->resize(kResults);
    benchmark::DoNotOptimize(hits->data());
  }
}
BENCHMARK(BM_HybridSearch)->Unit(benchmark::kMillisecond);

// vec0 keeps the vectors in a shadow table, as blobs of 1,024 rows each, in
// the order they were inserted.
constexpr std::string_view kReadChunks =
    "SELECT vectors FROM vec_memories_vector_chunks00 ORDER BY rowid";
constexpr std::size_t kRowsPerChunk = 1024;
constexpr std::size_t kStoredVectors = kNotes - kUnembedded;

sqlite::Database open_reader() {
  auto db = sqlite::Database::open(g_fixture->path.string());
  if (!db.has_value()) std::abort();
  return std::move(db).value();
}

// Walks every stored vector once, in order, handing each to `visit` with its
// position; false when the read fails.
template <class Visit>
bool read_vectors(sqlite::Database& db, Visit&& visit) {
  auto chunks = db.prepare(kReadChunks);
  if (!chunks.has_value()) return false;
  std::size_t position = 0;
  std::vector<float> row(kDimensions);
  while (true) {
    auto has_row = chunks->step();
    if (!has_row.has_value()) return false;
    if (!*has_row) break;
    auto blob = chunks->column_blob(0);
    if (!blob.has_value()) return false;
    const std::size_t rows = std::min(kRowsPerChunk, kStoredVectors - position);
    for (std::size_t index = 0; index < rows; ++index, ++position) {
      std::memcpy(row.data(), blob->data() + index * kDimensions * sizeof(float),
                  kDimensions * sizeof(float));
      visit(position, std::span<const float>(row));
    }
  }
  return position == kStoredVectors;
}

// The floor, I/O only: every vector read once, in order, out of the file.
void BM_FloorSequentialRead(benchmark::State& state) {
  sqlite::Database db = open_reader();
  for (auto _ : state) {
    float checksum = 0;
    if (!read_vectors(db, [&](std::size_t, std::span<const float> row) { checksum += row[0]; })) {
      return fail(state, "sequential read");
    }
    benchmark::DoNotOptimize(checksum);
  }
}
BENCHMARK(BM_FloorSequentialRead)->Unit(benchmark::kMillisecond);

// The floor of an exact KNN: the same read with every cosine distance and a
// top-5 selection computed over it.
void BM_FloorSequentialScan(benchmark::State& state) {
  sqlite::Database db = open_reader();
  const auto query = g_fixture->corpus.row(kTargetNote);
  double query_norm = 0;
  for (float value : query)
    query_norm += static_cast<double>(value) * value;
  query_norm = std::sqrt(query_norm);
  for (auto _ : state) {
    std::vector<std::pair<float, std::size_t>> best;
    const bool read = read_vectors(db, [&](std::size_t position, std::span<const float> row) {
      float dot = 0;
      float norm = 0;
      for (std::size_t index = 0; index < kDimensions; ++index) {
        dot += row[index] * query[index];
        norm += row[index] * row[index];
      }
      const float distance =
          1.0F - dot / static_cast<float>(std::sqrt(static_cast<double>(norm)) * query_norm);
      if (best.size() < kResults || distance < best.back().first) {
        best.emplace_back(distance, position);
        std::sort(best.begin(), best.end());
        if (best.size() > kResults) best.pop_back();
      }
    });
    if (!read || best.front().second != kTargetNote) return fail(state, "sequential scan");
    benchmark::DoNotOptimize(best.data());
  }
}
BENCHMARK(BM_FloorSequentialScan)->Unit(benchmark::kMillisecond);

// Prints the vector search's time over the floors', from the runs' results.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the figures usually end up in a log, not a terminal.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double vector = times_["BM_VectorSearch"];
    const double read = times_["BM_FloorSequentialRead"];
    const double scan = times_["BM_FloorSequentialScan"];
    if (vector > 0 && read > 0 && scan > 0) {
      std::printf("vector search / sequential read: %.2f; vector search / sequential scan: %.2f\n",
                  vector / read, vector / scan);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace velmoran::rag

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmoran::rag::Fixture fixture;
  velmoran::rag::g_fixture = &fixture;
  if (!velmoran::rag::build_fixture(fixture)) return 1;
  velmoran::rag::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fixture.store.reset();
  return velmoran::rag::g_failed ? 1 : 0;
}
