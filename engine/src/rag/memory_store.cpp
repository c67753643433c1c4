/*
 * Keeps notes in an SQLite file: note text lives in memories, a full-text index is kept in step by
 * triggers, and optional embeddings sit in a sqlite-vec table whose model and width are recorded
 * in meta. Every MemoryStore operation first takes the Lock, which serializes use of the single
 * connection. Writes run inside a WriteTransaction that is committed only after every step has
 * succeeded. ensure_embedding_space must create the vector table before any note can carry a
 * vector; until then notes are still inserted and found by keyword, and every note counts as
 * unembedded. Both kinds of search return MemoryHit values whose score is larger for better
 * matches.
 */
#include "velmoran/rag/memory_store.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>

#include "rag/memory_sql.h"
#include "velmoran/base/utf8.h"
#include "velmoran/sqlite/vector_extension.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::WriteTransaction;
using tools::fill_placeholders;

// The largest signed SQL integer, held as unsigned so that limits can be compared with it without
// mixing signedness.
constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Limits arrive unsigned; SQL integers are signed.
std::int64_t to_sql_limit(std::uint64_t limit) {
  // Clamped rather than cast: a limit of 2^64−1 becomes 2^63−1, where a plain cast would wrap it
  // to −1.
  return static_cast<std::int64_t>(std::min(limit, kInt64Max));
}

// Reads sqlite_master so callers can choose between statements that name vec_memories and
// statements that do not; the count is 0 or 1.
Result<bool> vector_table_exists(Database& db) {
  auto statement = VELMORAN_TRY(db.prepare(sql::kVectorTableExists));
  VELMORAN_TRY(statement.step());
  return VELMORAN_TRY(statement.column_int64(0)) > 0;
}

// When step() finds no row for the key, the result is an empty optional, not an error.
Result<std::optional<std::string>> read_meta(Database& db, std::string_view key) {
  auto statement = VELMORAN_TRY(db.prepare(sql::kReadMeta));
  VELMORAN_TRY(statement.bind_text(1, key));
  if (!VELMORAN_TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(VELMORAN_TRY(statement.column_text(0)));
}

// Upserts: writing an existing key replaces its value instead of failing on the primary key.
Result<void> write_meta(Database& db, std::string_view key, std::string_view value) {
  auto statement = VELMORAN_TRY(db.prepare(sql::kWriteMeta));
  VELMORAN_TRY(statement.bind_text(1, key));
  VELMORAN_TRY(statement.bind_text(2, value));
  VELMORAN_TRY(statement.run());
  return ok();
}

// Runs a query that yields a single count; a negative reading is clamped to zero before the
// unsigned conversion.
Result<std::uint64_t> count_rows(Database& db, std::string_view text) {
  auto statement = VELMORAN_TRY(db.prepare(text));
  VELMORAN_TRY(statement.step());
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(VELMORAN_TRY(statement.column_int64(0)), 0));
}

// Shared by the vector delete and the note delete, whose only parameter is the id in ?1.
Result<void> run_with_id(Database& db, std::string_view text, std::int64_t id) {
  auto statement = VELMORAN_TRY(db.prepare(text));
  VELMORAN_TRY(statement.bind_int64(1, id));
  VELMORAN_TRY(statement.run());
  return ok();
}

// The vector is bound as the byte blob that vector_blob builds.
Result<void> insert_vector(Database& db, std::int64_t id, std::span<const float> vector) {
  auto statement = VELMORAN_TRY(db.prepare(sql::kInsertVector));
  VELMORAN_TRY(statement.bind_int64(1, id));
  VELMORAN_TRY(statement.bind_blob(2, vector_blob(vector)));
  VELMORAN_TRY(statement.run());
  return ok();
}

// A creation time as listings show it: a text that does not parse reads as
// the Unix epoch rather than hiding the note.
Timestamp created_at_or_epoch(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  return parsed.has_value() ? *parsed : Timestamp{};
}

// Column order 0 id, 1 content, 2 created_at is the same in the listing, keyword and vector
// statements, so this one reader serves all of them.
Result<MemoryRecord> read_record(const Statement& row) {
  MemoryRecord record;
  record.id = VELMORAN_TRY(row.column_int64(0));
  record.content = VELMORAN_TRY(row.column_text(1));
  record.created_at = created_at_or_epoch(VELMORAN_TRY(row.column_text(2)));
  return record;
}

Result<std::vector<MemoryRecord>> read_records(Statement& statement) {
  std::vector<MemoryRecord> records;
  while (VELMORAN_TRY(statement.step()))
    records.push_back(VELMORAN_TRY(read_record(statement)));
  return records;
}

enum class HitKind : std::uint8_t { Keyword, Vector };

Result<std::vector<MemoryHit>> read_hits(Statement& statement, HitKind kind) {
  std::vector<MemoryHit> hits;
  while (VELMORAN_TRY(statement.step())) {
    MemoryRecord record = VELMORAN_TRY(read_record(statement));
    const auto number = static_cast<float>(VELMORAN_TRY(statement.column_double(3)));
    MemoryHit hit;
    hit.id = record.id;
    hit.content = std::move(record.content);
    hit.created_at = record.created_at;
    hit.keyword_match = kind == HitKind::Keyword;
    // FTS5's bm25 is lower for better matches, so it is negated; cosine distance becomes
    // similarity as 1 − distance. Example: bm25 −3.5 gives a score of 3.5, and distance 0.2 gives
    // 0.8, so for both kinds a larger score is better.
    hit.score = kind == HitKind::Keyword ? -number : 1.0F - number;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Letters of any script (ICU's Alphabetic property) and decimal, letter or other numerals count as
// term characters; spaces, punctuation and symbols split terms.
bool is_term_character(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Creates the missing folders of `folder`, outermost first, each 0700: the
// database beneath may hold what the user told the agent in confidence.
Result<void> create_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // Walks upward from the folder, collecting each missing level until an existing one is found.
  // Example: for /a/b/c with only /a present, missing becomes [/a/b/c, /a/b] and the walk stops at
  // /a.
  for (std::filesystem::path current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      // An existing non-folder on the path makes mkdir impossible, so it is reported as ENOTDIR.
      if (!S_ISDIR(info.st_mode)) return IoError::from_errno(ENOTDIR);
      break;
    }
    // Only "does not exist" leads to creation; permission and other stat errors are returned as
    // they are.
    if (errno != ENOENT) return IoError::from_errno(errno);
    missing.push_back(current);
    // The parent_path of a root is the root itself, so this ends the walk when even the root is
    // missing.
    if (current == current.parent_path()) break;
  }
  // Reverse order creates the outermost folder first, because mkdir makes only one level at a
  // time. EEXIST is tolerated in case another process creates the folder between stat and mkdir.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return IoError::from_errno(errno);
  }
  return ok();
}

}  // namespace

// --- Helpers ----------------------------------------------------------------

std::vector<std::byte> vector_blob(std::span<const float> vector) {
  // Four bytes per float; an empty span yields an empty blob.
  std::vector<std::byte> blob(vector.size() * sizeof(float));
  for (std::size_t index = 0; index < vector.size(); ++index) {
    auto bits = std::bit_cast<std::uint32_t>(vector[index]);
    // The bytes are written little-endian on every host, so the stored blob does not depend on the
    // machine.
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(blob.data() + index * sizeof(float), &bits, sizeof(bits));
  }
  return blob;
}

std::optional<std::uint64_t> parse_dimensions(std::string_view text) {
  // Accepts an optional leading '+' and nothing else around the digits: "+768" and "768" both give
  // 768, while "", "768x", "-1" and values beyond uint64 give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> keyword_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t index = 0;
  while (index < text.size()) {
    const Utf8Char decoded = decode_utf8_at(text, index);
    // Invalid UTF-8 sequences act as separators, so they never become part of a term.
    if (decoded.valid && is_term_character(decoded.scalar)) {
      // The original bytes are copied rather than the decoded scalar, so each term keeps the
      // text's own encoding.
      current.append(text.substr(index, decoded.length));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
    index += decoded.length;
  }
  // Flushes a term that runs to the end of the text. Example: "foo-bar 42" gives foo, bar and 42.
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

// Each term is wrapped in double quotes so FTS5 reads it as a string, not as an operator such as
// NOT or NEAR; terms cannot contain quotes because they hold only letters and numerals. Joining
// with OR matches notes that share any term, so "foo-bar" becomes "foo" OR "bar". Text with no
// terms yields an empty query.
std::string keyword_match_query(std::string_view text) {
  std::string query;
  for (const std::string& term : keyword_terms(text)) {
    if (!query.empty()) query += " OR ";
    query += '"';
    query += term;
    query += '"';
  }
  return query;
}

// --- The lock ---------------------------------------------------------------

// Exclusive use of the connection for one operation. An exception escaping
// while it is held (an allocation failure mid-change) poisons the store, like
// a panic would, so later operations fail instead of building on a half-done
// change.
class MemoryStore::Lock {
 public:
  // exceptions_ records how many exceptions were in flight at construction, so the destructor can
  // tell an exception thrown during this operation from one that was already unwinding when it
  // began.
  explicit Lock(MemoryStore& store)
      : store_(store), lock_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    // This runs while the mutex is still held, because the lock_guard member is destroyed only
    // after the destructor body.
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
  }

  // The connection, or the poisoned-store failure.
  Result<Database*> db() {
    // Once poisoned_ is set, every later operation fails here; nothing in this file clears the
    // flag.
    if (store_.poisoned_) return EngineError::database(std::string(kStoreMutexPoisoned));
    return &store_.db_;
  }

 private:
  MemoryStore& store_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// --- Operations -------------------------------------------------------------

Result<bool> MemoryStore::ensure_embedding_space(std::string_view model, std::uint64_t dimensions) {
  // Zero is rejected before locking, because FLOAT[0] cannot describe a vector.
  if (dimensions == 0) return EngineError::api(std::string(kEmptyVector));
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  const auto stored_model = VELMORAN_TRY(read_meta(db, kMetaModelKey));
  const auto stored_text = VELMORAN_TRY(read_meta(db, kMetaDimensionsKey));
  const std::optional<std::uint64_t> stored_dimensions =
      stored_text ? parse_dimensions(*stored_text) : std::nullopt;
  // There is nothing to do only when the model, the width and the table all match; a table dropped
  // outside the store is recreated even if meta still agrees.
  if (stored_model == model && stored_dimensions == dimensions &&
      VELMORAN_TRY(vector_table_exists(db))) {
    return false;
  }
  // replaced is true only when an earlier space was recorded, so a first call returns false, as
  // does a call that finds everything already in place. Example: a stored width of 768 and a call
  // for 1024 drop the table, create FLOAT[1024] and return true.
  const bool replaced = stored_model.has_value() || stored_dimensions.has_value();
  const std::string width = std::to_string(dimensions);
  auto transaction = VELMORAN_TRY(WriteTransaction::begin(db));
  // Dropping the table discards every stored vector, since vectors from another model or width
  // cannot be compared with new ones; all notes then count as unembedded.
  VELMORAN_TRY(db.execute_script(sql::kDropVectorTable));
  // The width is formatted from an integer, so the filled-in statement contains only digits at
  // that spot.
  if (auto created = db.execute_script(fill_placeholders(sql::kCreateVectorTable, {width}));
      !created.has_value()) {
    // "no such module: vec0" says less than why sqlite-vec is missing.
    if (auto loaded = sqlite::register_vector_extension(); !loaded.has_value()) {
      return EngineError::database(loaded.error().message);
    }
    return std::move(created).error();
  }
  // Model and width are written in the same transaction as the new table, so all three commit
  // together.
  VELMORAN_TRY(write_meta(db, kMetaModelKey, model));
  VELMORAN_TRY(write_meta(db, kMetaDimensionsKey, width));
  VELMORAN_TRY(transaction.commit());
  return replaced;
}

Result<MemoryRecord> MemoryStore::insert_memory(std::string_view content,
                                                std::optional<std::span<const float>> vector) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  const bool has_vector_table = VELMORAN_TRY(vector_table_exists(db));
  // A vector with no table to hold it is refused before anything is written; a note without a
  // vector is stored and left to keyword search.
  if (vector && !has_vector_table) return EngineError::database(std::string(kVectorTableMissing));
  // The time is taken once and used both for the stored text and for the returned record.
  const Timestamp created_at = now_utc();
  auto transaction = VELMORAN_TRY(WriteTransaction::begin(db));
  {
    auto insert = VELMORAN_TRY(db.prepare(sql::kInsertMemory));
    VELMORAN_TRY(insert.bind_text(1, content));
    VELMORAN_TRY(insert.bind_text(2, format_rfc3339(created_at, UtcDesignator::NumericOffset)));
    VELMORAN_TRY(insert.run());
  }
  // Read straight after the insert, on the same locked connection, so it is this note's id.
  const std::int64_t id = db.last_insert_rowid();
  // Row ids are reused once the highest note is deleted; a vector left under
  // this id by a deleted note must not pass for the new note's.
  if (has_vector_table) VELMORAN_TRY(run_with_id(db, sql::kDeleteVector, id));
  if (vector) VELMORAN_TRY(insert_vector(db, id, *vector));
  VELMORAN_TRY(transaction.commit());
  return MemoryRecord{id, std::string(content), created_at};
}

Result<std::optional<MemoryRecord>> MemoryStore::update_memory(
    std::int64_t id, std::string_view content, std::optional<std::span<const float>> vector) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  const bool has_vector_table = VELMORAN_TRY(vector_table_exists(db));
  if (vector && !has_vector_table) return EngineError::database(std::string(kVectorTableMissing));
  auto transaction = VELMORAN_TRY(WriteTransaction::begin(db));
  {
    auto update = VELMORAN_TRY(db.prepare(sql::kUpdateMemory));
    VELMORAN_TRY(update.bind_text(1, content));
    VELMORAN_TRY(update.bind_int64(2, id));
    VELMORAN_TRY(update.run());
  }
  // No row matched the id; the transaction still commits with nothing changed, and the caller gets
  // an empty optional.
  if (db.changes() == 0) {
    VELMORAN_TRY(transaction.commit());
    return std::optional<MemoryRecord>();
  }
  Timestamp created_at;
  {
    // created_at is read back because the update leaves it untouched; unlike in listings, an
    // unparsable value here is an error rather than the epoch.
    auto select = VELMORAN_TRY(db.prepare(sql::kSelectCreatedAt));
    VELMORAN_TRY(select.bind_int64(1, id));
    VELMORAN_TRY(select.step());
    const std::string text = VELMORAN_TRY(select.column_text(0));
    auto parsed = parse_rfc3339(text);
    if (!parsed.has_value()) {
      return EngineError::database(
          fill_placeholders(kInvalidCreatedAt, {parsed.error().message()}));
    }
    created_at = *parsed;
  }
  // The old vector is removed whenever the table exists, because it embeds the old text; an update
  // without a new vector leaves the note unembedded until one is stored.
  if (has_vector_table) VELMORAN_TRY(run_with_id(db, sql::kDeleteVector, id));
  if (vector) VELMORAN_TRY(insert_vector(db, id, *vector));
  VELMORAN_TRY(transaction.commit());
  return std::optional<MemoryRecord>(MemoryRecord{id, std::string(content), created_at});
}

Result<bool> MemoryStore::delete_memory(std::int64_t id) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  auto transaction = VELMORAN_TRY(WriteTransaction::begin(db));
  // The vector is deleted first and the note last, because changes() reflects only the most recent
  // statement, and deleted must mean that the note itself existed.
  if (VELMORAN_TRY(vector_table_exists(db))) VELMORAN_TRY(run_with_id(db, sql::kDeleteVector, id));
  VELMORAN_TRY(run_with_id(db, sql::kDeleteMemory, id));
  const bool deleted = db.changes() > 0;
  VELMORAN_TRY(transaction.commit());
  return deleted;
}

Result<MemoryStats> MemoryStore::memory_stats() {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  MemoryStats stats;
  stats.notes = VELMORAN_TRY(count_rows(db, sql::kCountMemories));
  // dimensions stays empty when no width is recorded or when the recorded text does not parse.
  if (auto text = VELMORAN_TRY(read_meta(db, kMetaDimensionsKey))) {
    stats.dimensions = parse_dimensions(*text);
  }
  return stats;
}

Result<std::uint64_t> MemoryStore::count_unembedded_memories() {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  const bool has_vector_table = VELMORAN_TRY(vector_table_exists(db));
  // Without a vector table no note can have a vector, so every note is counted.
  return count_rows(db, has_vector_table ? sql::kCountUnembedded : sql::kCountMemories);
}

Result<std::vector<MemoryRecord>> MemoryStore::list_unembedded_memories(std::uint64_t limit) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  const bool has_vector_table = VELMORAN_TRY(vector_table_exists(db));
  auto statement =
      VELMORAN_TRY(db.prepare(has_vector_table ? sql::kListUnembedded : sql::kListAll));
  VELMORAN_TRY(statement.bind_int64(1, to_sql_limit(limit)));
  return read_records(statement);
}

Result<void> MemoryStore::store_vectors(std::int64_t id, std::span<const float> vector) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  auto transaction = VELMORAN_TRY(WriteTransaction::begin(db));
  // Any earlier vector for the id is removed first, so storing twice replaces the vector instead
  // of colliding on the primary key.
  VELMORAN_TRY(run_with_id(db, sql::kDeleteVector, id));
  // The note was deleted while its vector was computed: storing the vector
  // would leave a row no note owns, which a later note reusing the id would
  // inherit.
  bool note_exists = false;
  {
    auto exists = VELMORAN_TRY(db.prepare(sql::kMemoryExists));
    VELMORAN_TRY(exists.bind_int64(1, id));
    VELMORAN_TRY(exists.step());
    note_exists = VELMORAN_TRY(exists.column_int64(0)) > 0;
  }
  if (note_exists) VELMORAN_TRY(insert_vector(db, id, vector));
  VELMORAN_TRY(transaction.commit());
  return ok();
}

Result<std::vector<MemoryHit>> MemoryStore::keyword_search(std::string_view text,
                                                           std::uint64_t limit,
                                                           bool only_unembedded) {
  const std::string query = keyword_match_query(text);
  // An empty query (text with no term characters) or a zero limit returns nothing without taking
  // the lock or touching the database.
  if (query.empty() || limit == 0) return std::vector<MemoryHit>();
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  // The filtered statement names vec_memories, so it is used only when that table exists; without
  // the table every note lacks a vector and the plain search already covers all of them.
  const bool filter = only_unembedded && VELMORAN_TRY(vector_table_exists(db));
  auto statement =
      VELMORAN_TRY(db.prepare(filter ? sql::kKeywordSearchUnembedded : sql::kKeywordSearch));
  VELMORAN_TRY(statement.bind_text(1, query));
  VELMORAN_TRY(statement.bind_int64(2, to_sql_limit(limit)));
  return read_hits(statement, HitKind::Keyword);
}

Result<std::vector<MemoryHit>> MemoryStore::vector_search(std::span<const float> query,
                                                          std::uint64_t k) {
  Lock lock(*this);
  Database& db = *VELMORAN_TRY(lock.db());
  if (k == 0) return std::vector<MemoryHit>();
  if (!VELMORAN_TRY(vector_table_exists(db))) return std::vector<MemoryHit>();
  auto statement = VELMORAN_TRY(db.prepare(sql::kVectorSearch));
  VELMORAN_TRY(statement.bind_blob(1, vector_blob(query)));
  // k is capped at kMaxVectorSearchK before it is bound.
  VELMORAN_TRY(statement.bind_int64(2, static_cast<std::int64_t>(std::min(k, kMaxVectorSearchK))));
  return read_hits(statement, HitKind::Vector);
}

// --- Opening ----------------------------------------------------------------

Result<std::shared_ptr<MemoryStore>> open_memory_store(const std::filesystem::path& path) {
  const std::string name = path.string();
  // A "file:" URI names its file after the scheme; its text is no folder path.
  if (!name.starts_with("file:")) {
    // Only missing parent folders are created, each with mode 0700; a bare file name has no
    // parent, so no folder is made.
    if (auto parent = path.parent_path(); !parent.empty()) VELMORAN_TRY(create_folders(parent));
  }
  // Without sqlite-vec the store still keeps and finds notes by keyword; the
  // vector table's creation then fails with SQLite's "no such module: vec0".
  (void)sqlite::register_vector_extension();
  auto db = VELMORAN_TRY(Database::open(name));
  // The busy timeout makes this connection wait for another connection's lock instead of failing
  // at once.
  VELMORAN_TRY(db.set_busy_timeout(kBusyTimeout));
  // The schema runs on every open; IF NOT EXISTS makes it change nothing in an existing file,
  // while the vector table is left to ensure_embedding_space.
  VELMORAN_TRY(db.execute_script(sql::kSchema));
  return std::make_shared<MemoryStore>(std::move(db));
}

}  // namespace velmoran::rag
