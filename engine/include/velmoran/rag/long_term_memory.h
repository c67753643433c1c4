// An agent's long-term memory: its memory database, the embedder named by its
// [memory] settings (none: a keyword-only memory), the default number of
// search results, and the set of notes whose embedding failed for good.
//
// The engine builder opens one per agent with `open_long_term_memory` and
// hands a shared handle to each of the four memory tools (memory_tools.h).
// The application wraps its shared memory database with `wrap_memory_store`:
// shared notes never get vectors and are found by keyword only.
//
// Whenever a tool needs a text's vector it calls `prepare_embeddings` (or
// `embed_one`), which embeds the text, makes the store's vector table match
// the embedder, and then back-fills up to 256 notes that still lack a vector
// (stored while embedding failed, while there was no embedder, or before the
// embedding model changed), before it hands the vector back.
//
// Threading: a `LongTermMemory` is shared (`std::shared_ptr`) by the memory
// tools and by every memory operation still running; its fields never change
// except the skip set, which has a mutex of its own, never held together with
// the store's. Every function here blocks: store work runs as jobs on the
// blocking pool, one at a time per call, and the embedder's requests and the
// retry waits run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/rag/embedding/embedding_provider.h"
#include "velmoran/rag/memory_store.h"

namespace velmoran::rag {

// Notes back-filled by one call at most.
inline constexpr std::size_t kBackfillPageSize = 256;
// The default number of search results of a memory without settings.
inline constexpr std::uint64_t kDefaultTopK = 5;

class LongTermMemory {
 public:
  // `top_k` 0 is taken as kDefaultTopK. `clock` times the waits between
  // embedding retries and must outlive the memory (tests pass a ManualClock).
  LongTermMemory(std::shared_ptr<MemoryStore> store,
                 std::shared_ptr<const EmbeddingProvider> embedder, std::uint64_t top_k,
                 Clock& clock = SystemClock::instance());
  LongTermMemory(const LongTermMemory&) = delete;
  LongTermMemory& operator=(const LongTermMemory&) = delete;

  const std::shared_ptr<MemoryStore>& store() const { return store_; }
  // Null for a keyword-only memory.
  const std::shared_ptr<const EmbeddingProvider>& embedder() const { return embedder_; }
  std::uint64_t top_k() const { return top_k_; }
  Clock& clock() const { return clock_; }

  // The skip set: ids of notes that failed to embed on their own with a final
  // error, which the back-fill passes over until edit_memory edits them.
  std::set<std::int64_t> skipped_ids() const;
  // The set is the memory's one mutable part, changed through shared const
  // handles, so these are const and guarded by their own mutex.
  void skip(std::int64_t id) const;
  void unskip(std::int64_t id) const;

 private:
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<const EmbeddingProvider> embedder_;
  std::uint64_t top_k_;
  Clock& clock_;
  mutable std::mutex skipped_mutex_;
  mutable std::set<std::int64_t> skipped_;
};

// Builds an agent's memory from its settings and data directory:
// - database: [memory] db_path as written (a relative path is taken from the
//   working directory), else "memory.db" in `data_dir`;
// - embedder: none without [memory] or without embedding_provider; otherwise
//   the provider named there (Gemini kinds get a `GeminiEmbedder`, the others
//   an `OpenAiEmbedder`) with the trimmed embedding_model, the key resolved
//   now, and an HTTP client of its own (connect and read time-out the
//   provider's timeout_secs, 120 s when absent, redirects off);
// - top_k: [memory] top_k, 5 when absent or 0.
// The settings are checked before the database is touched, so a failure
// never creates the file. Errors: `Config` texts of memory_settings.h and
// provider_selection.h (`find_provider`, `validate_provider`), `Internal`
// "failed to build HTTP client: {}", then `open_memory_store`'s errors.
// Blocks while it opens the database.
Result<std::shared_ptr<LongTermMemory>> open_long_term_memory(
    const config::Config& config, const std::filesystem::path& data_dir,
    Clock& clock = SystemClock::instance());

// A keyword-only memory over an opened store: no embedder, top_k 5, an empty
// skip set. Never fails.
std::shared_ptr<LongTermMemory> wrap_memory_store(std::shared_ptr<MemoryStore> store);

// The vector of `text`, after making the store's vector table match
// `embedder` (its model name and the vector's length) and back-filling up to
// kBackfillPageSize notes without a vector. `embedder` is the memory's own.
// Back-fill failures are dropped: the caller still gets its vector. Errors:
// the embedding's error (already retried; nothing else is then done), the
// error of `ensure_embedding_space` (`Api` kEmptyVector for an empty
// vector), TaskJoin when a store job ends without a result, TaskJoin
// Cancelled when `token` is cancelled (the skip set is then left alone).
Result<Embedding> prepare_embeddings(const LongTermMemory& memory,
                                     const EmbeddingProvider& embedder, std::string_view text,
                                     const CancellationToken& token);

// The vector of `text`, or none when the memory has no embedder or
// `prepare_embeddings` failed (its error is dropped).
std::optional<Embedding> embed_one(const LongTermMemory& memory, std::string_view text,
                                   const CancellationToken& token);

}  // namespace velmoran::rag
