// The memory database: one SQLite file holding an agent's long-term notes.
//
// The file has a table of notes (`memories`), an FTS5 full-text index over
// their text (`memories_fts`, kept in step by triggers, matching without
// regard to case or diacritics), a key/value table (`meta`) recording the
// embedding space, and, once an embedder has been seen, a sqlite-vec table
// (`vec_memories`, cosine distance) with at most one vector per note. The
// vector table's width follows the embedder: `ensure_embedding_space`
// re-creates it, empty, whenever the embedding model or its dimensions
// change, keeping every note.
//
//   auto store = VELMORAN_TRY(open_memory_store(data_dir / "memory.db"));
//   auto note = VELMORAN_TRY(store->insert_memory("prefers tabs", std::nullopt));
//   auto hits = VELMORAN_TRY(store->keyword_search("tabs", 5, false));
//
// Every failure of SQLite or sqlite-vec is `EngineError::Database` with the
// failure's own message. Every operation that changes the database runs all
// its statements in one write transaction begun with "BEGIN IMMEDIATE" and is
// rolled back whole when a step fails.
//
// Threading: a `MemoryStore` is shared (`std::shared_ptr`) by the memory
// tools, the embedding back-fill and, for the shared memory, the application.
// Every operation blocks, takes the store's mutex at its start and holds it
// until it returns, so operations on one store never overlap; run them on the
// blocking pool. Other connections to the same file, in this process or
// another, are coordinated by SQLite (WAL, a 5-second busy time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/base/time.h"
#include "velmoran/sqlite/database.h"

namespace velmoran::rag {

// Fixed texts of `EngineError::Database` failures.
inline constexpr std::string_view kStoreMutexPoisoned = "memory store mutex poisoned";
inline constexpr std::string_view kVectorTableMissing =
    "vector table not initialised; call ensure_embedding_space first";
// The date-time parser's message.
inline constexpr std::string_view kInvalidCreatedAt = "invalid created_at timestamp: {}";
// `EngineError::Api`: an embedder answered with a vector of length 0.
inline constexpr std::string_view kEmptyVector = "embeddings provider returned an empty vector";

// How long a statement waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// The largest k sqlite-vec accepts in a KNN query; larger values are clamped
// to it, since the query would otherwise fail outright.
inline constexpr std::uint64_t kMaxVectorSearchK = 4096;

// The meta keys, written together by `ensure_embedding_space` only.
inline constexpr std::string_view kMetaModelKey = "model";
inline constexpr std::string_view kMetaDimensionsKey = "dimensions";

// One stored note.
struct MemoryRecord {
  std::int64_t id = 0;  // the row id
  std::string content;  // stored and returned unchanged
  Timestamp created_at;

  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// One search result; a higher score is better.
struct MemoryHit {
  std::int64_t id = 0;
  std::string content;
  Timestamp created_at;
  // Keyword hits: the negated bm25 rank. Vector hits: 1 minus the cosine
  // distance (the cosine similarity, -1 to 1).
  float score = 0;
  bool keyword_match = false;  // true for `keyword_search`, false for `vector_search`
};

struct MemoryStats {
  std::uint64_t notes = 0;
  // The recorded vector width; absent when none is recorded or the recorded
  // text is not a number.
  std::optional<std::uint64_t> dimensions;

  friend bool operator==(const MemoryStats&, const MemoryStats&) = default;
};

// The vector blob sqlite-vec stores: each value as 4 bytes of IEEE 754
// single precision, little-endian, in order, no header.
std::vector<std::byte> vector_blob(std::span<const float> vector);

// The recorded "dimensions" text read as a number: unsigned decimal digits
// fitting 64 bits, optionally after one "+", nothing else; otherwise absent.
std::optional<std::uint64_t> parse_dimensions(std::string_view text);

// The full-text terms of a search text: maximal runs of Unicode letters and
// digits (alphabetic or numeric characters of any script), in order, case
// kept. Every other character separates terms ("snake_case" gives "snake" and
// "case"; "don't" gives "don" and "t"). Bytes that are not UTF-8 separate too.
std::vector<std::string> keyword_terms(std::string_view text);

// The FTS5 query of a search text: each term in double quotes, joined by
// " OR "; empty when the text has no term. A term never holds a quote, so
// nothing needs escaping.
std::string keyword_match_query(std::string_view text);

class MemoryStore {
 public:
  // Takes over an open connection on which the schema has been set up; use
  // `open_memory_store`.
  explicit MemoryStore(sqlite::Database db) : db_(std::move(db)) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Makes the vector table match an embedder's model and vector width.
  // Returns false without writing when the recorded model equals `model` byte
  // for byte, the recorded dimensions equal `dimensions` and the table exists.
  // Otherwise drops and re-creates `vec_memories` with FLOAT[dimensions]
  // (every stored vector is discarded, every note kept) and records both
  // values, in one transaction; returns true when a model or a dimensions
  // number had been recorded before, false when neither had. Errors: `Api`
  // kEmptyVector for 0 dimensions (checked before anything is read); Database
  // (sqlite::kVec0LoadFailed when sqlite-vec could not be loaded).
  Result<bool> ensure_embedding_space(std::string_view model, std::uint64_t dimensions);

  // Stores a new note (with its vector when given) and returns it with its
  // new id and the creation time read from the system clock. A vector row
  // left behind under the reused id of a deleted note is removed first, so a
  // new note never inherits a vector. Errors: Database kVectorTableMissing
  // when a vector is given and there is no vector table (nothing is written);
  // Database (a vector of the wrong width included), after which nothing is
  // stored.
  Result<MemoryRecord> insert_memory(std::string_view content,
                                     std::optional<std::span<const float>> vector);

  // Replaces a note's text and drops its vector, storing `vector` in its
  // place when given; the id and creation time stay. Absent when no note has
  // `id`. Errors: Database kVectorTableMissing as for `insert_memory`;
  // Database kInvalidCreatedAt when the stored creation time does not parse
  // (the note keeps its old text); Database.
  Result<std::optional<MemoryRecord>> update_memory(std::int64_t id, std::string_view content,
                                                    std::optional<std::span<const float>> vector);

  // Deletes a note with its full-text entry and vector; false when no note
  // has `id`. Errors: Database.
  Result<bool> delete_memory(std::int64_t id);

  // The number of notes and the recorded dimensions. Errors: Database.
  Result<MemoryStats> memory_stats();

  // The number of notes without a vector (every note while there is no
  // vector table). Errors: Database.
  Result<std::uint64_t> count_unembedded_memories();

  // The notes without a vector (every note while there is no vector table),
  // by ascending id, at most `limit`. Errors: Database.
  Result<std::vector<MemoryRecord>> list_unembedded_memories(std::uint64_t limit);

  // Gives the note `id` its vector, replacing any it had. A note that no
  // longer exists (deleted while its vector was being computed) is skipped
  // without error, so that no vector outlives its note. Errors: Database (a
  // missing vector table, a vector of the wrong width).
  Result<void> store_vectors(std::int64_t id, std::span<const float> vector);

  // Notes matching any term of `text` (`keyword_terms`), best bm25 rank
  // first, at most `limit`; with `only_unembedded`, only notes without a
  // vector (every note while there is no vector table). Returns an empty list
  // without touching the database for a text without terms or a limit of 0.
  // Errors: Database.
  Result<std::vector<MemoryHit>> keyword_search(std::string_view text, std::uint64_t limit,
                                                bool only_unembedded);

  // The notes whose vectors are nearest to `query` by cosine distance,
  // nearest first, at most k (clamped to kMaxVectorSearchK). Empty for k 0 or
  // when there is no vector table. Errors: Database (a query of another width
  // than the table's, with sqlite-vec's message).
  Result<std::vector<MemoryHit>> vector_search(std::span<const float> query, std::uint64_t k);

 private:
  class Lock;

  std::mutex mutex_;
  // Set when an exception escaped an operation while it held the mutex: the
  // connection may be mid-way through a change, so no later operation runs.
  bool poisoned_ = false;
  sqlite::Database db_;
};

// Opens (creating when missing) the memory database at `path`: creates the
// missing parent folders (mode 0700), registers sqlite-vec for the process
// (once; a failure to load it leaves the store usable without vectors),
// opens the connection (file mode 0600 when created, URI names accepted) with
// a 5-second busy time-out and runs the schema script, which also sets WAL.
// Blocks. Errors: Io when a folder cannot be created; Database when the file
// cannot be opened or is no SQLite database.
Result<std::shared_ptr<MemoryStore>> open_memory_store(const std::filesystem::path& path);

}  // namespace velmoran::rag
