/*
 * Exercises MemoryStore, a SQLite note store with an FTS5 keyword index and an optional vec0
 * vector table, only through its public calls, and checks the results both through the store
 * itself and by reading the database file with Inspector. Each test opens a fresh store in its own
 * TempDir. Vector writes depend on ensure_embedding_space having created the vector table first,
 * so most vector tests call it before inserting. Small helpers reduce hit and record lists to ids,
 * insert a note while reporting any error, and read permission bits. Case tables drive the
 * embedding-space outcomes, dimension parsing and keyword splitting.
 */
#include "velmoran/rag/memory_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rag/rag_test_support.h"
#include "velmoran/base/time.h"

namespace velmoran::rag {
namespace {

using testing::Inspector;
using testing::open_store;
using testing::TempDir;

// Three-wide test vectors. kX and kY are orthogonal, so their cosine similarity is 0. kXY lies at
// 45 degrees to both, so its cosine with kX is 1/sqrt(2), about 0.707, which VectorSearch checks.
const std::vector<float> kX = {1, 0, 0};
const std::vector<float> kY = {0, 1, 0};
const std::vector<float> kXY = {1, 1, 0};

// Keeps the ids in the order the hits came back, so a comparison checks the ranking as well as
// which notes matched.
std::vector<std::int64_t> ids_of(const std::vector<MemoryHit>& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits)
    ids.push_back(hit.id);
  return ids;
}

// The same reduction for records, which list_unembedded_memories returns by ascending id.
std::vector<std::int64_t> ids_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& record : records)
    ids.push_back(record.id);
  return ids;
}

// On failure this records a non-fatal failure carrying the error text and returns -1. The test
// keeps running, and any later comparison against the id then fails visibly.
std::int64_t insert(MemoryStore& store, std::string_view content,
                    std::optional<std::span<const float>> vector = std::nullopt) {
  auto record = store.insert_memory(content, vector);
  EXPECT_TRUE(record.has_value()) << (record.has_value() ? "" : record.error().to_string());
  return record.has_value() ? record->id : -1;
}

// Checks the exact message as well as the Database kind, so tests pin the wording passed through
// from SQLite or from the store's own constants.
void expect_database_error(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), EngineError::Kind::Database) << error.to_string();
  EXPECT_EQ(error.message(), message);
}

// Masks with 0777 to keep only the permission bits and drop the file-type bits, so the result
// compares directly with 0700 or 0600. If stat fails, the failure is reported and the
// zero-initialised struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// --- Opening ----------------------------------------------------------------

TEST(OpenMemoryStore, CreatesFoldersAndTheSchemaWithoutVectorTable) {
  TempDir dir;
  const auto path = dir / "agents/one/memory.db";
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  Inspector inspect(path);
  // Each of the six names must appear exactly once in sqlite_master. SCOPED_TRACE labels any
  // failure with the name being checked.
  for (const char* name :
       {"meta", "memories", "memories_fts", "memories_ai", "memories_ad", "memories_au"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(inspect.number("SELECT count(*) FROM sqlite_master WHERE name = '" +
                             std::string(name) + "'"),
              1);
  }
  // The vector table appears only after ensure_embedding_space, and meta stays empty until then.
  EXPECT_FALSE(inspect.has_vector_table());
  EXPECT_EQ(inspect.number("SELECT count(*) FROM meta"), 0);
  EXPECT_EQ(inspect.text("PRAGMA journal_mode"), "wal");
  // The statement is compared byte for byte, whitespace included. Its diacritic-removing tokenizer
  // is what lets "cafe" find "Café" in KeywordSearch.
  EXPECT_EQ(inspect.text("SELECT sql FROM sqlite_master WHERE name = 'memories_fts'"),
            "CREATE VIRTUAL TABLE memories_fts USING fts5(\n"
            "                 content,\n"
            "                 content='memories',\n"
            "                 content_rowid='id',\n"
            "                 tokenize='unicode61 remove_diacritics 2'\n"
            "             )");
  // The notes may hold what the user said in confidence.
  EXPECT_EQ(mode_of(dir / "agents"), 0700U);
  // Every folder the store creates gets 0700, not only the deepest one, and the database file gets
  // 0600.
  EXPECT_EQ(mode_of(dir / "agents/one"), 0700U);
  EXPECT_EQ(mode_of(path), 0600U);
}

// A regular file stands where a folder is needed, so creating the folder fails and the error is
// reported as Io rather than Database.
TEST(OpenMemoryStore, ParentThatIsAFileFailsWithIo) {
  TempDir dir;
  { std::ofstream(dir / "plain") << "x"; }
  // open_memory_store is called directly here because the test expects a failed result.
  auto store = open_memory_store(dir / "plain/memory.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), EngineError::Kind::Io);
}

// 4096 bytes of 'x' carry no SQLite header, and SQLite's own message is passed through unchanged.
TEST(OpenMemoryStore, FileThatIsNoDatabaseFailsWithSqlitesMessage) {
  TempDir dir;
  { std::ofstream(dir / "memory.db") << std::string(4096, 'x'); }
  auto store = open_memory_store(dir / "memory.db");
  ASSERT_FALSE(store.has_value());
  expect_database_error(store.error(), "file is not a database");
}

TEST(OpenMemoryStore, ReopeningKeepsNotesVectorsAndMetaAndSetsWalAgain) {
  TempDir dir;
  const auto path = dir / "memory.db";
  {
    // The first store is closed at the end of this block, before a separate connection switches
    // the journal mode back to DELETE. Reopening must then set WAL again.
    auto store = open_store(path);
    ASSERT_TRUE(store->ensure_embedding_space("m1", 3).has_value());
    insert(*store, "likes green tea", kX);
    insert(*store, "no vector here");
  }
  {
    Inspector inspect(path);
    inspect.run("PRAGMA journal_mode = DELETE");
  }
  auto store = open_store(path);
  Inspector inspect(path);
  EXPECT_EQ(inspect.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(inspect.meta("model"), "m1");
  EXPECT_EQ(inspect.meta("dimensions"), "3");
  // Two notes, and a recorded width of 3.
  EXPECT_EQ(*store->memory_stats(), (MemoryStats{2, 3}));
  // Ids start at 1 in a fresh database, so the first note inserted is 1.
  EXPECT_EQ(ids_of(*store->keyword_search("tea", 5, false)), std::vector<std::int64_t>{1});
  EXPECT_EQ(ids_of(*store->vector_search(kX, 5)), std::vector<std::int64_t>{1});
  EXPECT_EQ(*store->count_unembedded_memories(), 1U);
  // The recorded model and width match this call, so nothing is rebuilt and the result is false.
  EXPECT_EQ(*store->ensure_embedding_space("m1", 3), false);
}

TEST(OpenMemoryStore, TwoStoresOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  auto first = open_store(dir / "memory.db");
  auto second = open_store(dir / "memory.db");
  // Two distinct store objects share one file. A write or delete through either one is seen by the
  // other without reopening.
  ASSERT_NE(first, second);
  const auto id = insert(*first, "written through the first");
  auto hits = second->keyword_search("first", 5, false);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(ids_of(*hits), std::vector<std::int64_t>{id});
  EXPECT_TRUE(*second->delete_memory(id));
  EXPECT_EQ(first->memory_stats()->notes, 0U);
}

// --- The embedding space ----------------------------------------------------

TEST(EnsureEmbeddingSpace, FirstCallCreatesTheTableAndRecordsTheSpace) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  // Returns false even though this call creates the table. Across the case table, true appears
  // only when a usable recorded space is replaced; first creation does not count.
  EXPECT_EQ(*store->ensure_embedding_space("m1", 3), false);
  Inspector inspect(dir / "memory.db");
  // The FLOAT width comes from the dimensions argument. The cosine metric is why vector_search
  // scores behave as similarities.
  EXPECT_EQ(inspect.vector_table_sql(),
            "CREATE VIRTUAL TABLE vec_memories USING vec0(\n"
            "                 memory_id INTEGER PRIMARY KEY,\n"
            "                 embedding FLOAT[3] distance_metric=cosine\n"
            "             )");
  EXPECT_EQ(inspect.meta("model"), "m1");
  EXPECT_EQ(inspect.meta("dimensions"), "3");
  // The same space again writes nothing: the stored vector stays.
  insert(*store, "kept", kX);
  EXPECT_EQ(*store->ensure_embedding_space("m1", 3), false);
  // A matching call leaves the table and its single row in place.
  EXPECT_EQ(inspect.vector_rows(), 1);
}

// Each row starts from a database whose space was recorded as m1 with 3
// dimensions, holding one note with a vector; then the meta rows and the
// table are set as the row says and the call is made.
TEST(EnsureEmbeddingSpace, OutcomesByRecordedSpace) {
  struct Case {
    const char* name;
    // A nullopt here means the meta row is deleted, not that it is set to an empty string.
    std::optional<std::string> model;       // recorded "model"; nullopt: no row
    std::optional<std::string> dimensions;  // recorded "dimensions"; nullopt: no row
    bool drop_table;
    std::string call_model;
    std::uint64_t call_dimensions;
    // result is the value ensure_embedding_space should return. rebuilt means the vector table
    // should come back empty, with meta rewritten to the call's space.
    bool result;
    bool rebuilt;
  };
  // Worked rows. "+3" and "03" parse to 3, so they match and nothing changes. " 3" and "3.0" do
  // not parse while m1 is recorded, so the space counts as changed: the result is true and the
  // table is rebuilt. With nothing usable recorded ("no rows at all", or "three" with no model),
  // the table is still rebuilt but the result is false.
  const Case cases[] = {
      {"same space", "m1", "3", false, "m1", 3, false, false},
      {"plus sign counts", "m1", "+3", false, "m1", 3, false, false},
      {"leading zero counts", "m1", "03", false, "m1", 3, false, false},
      {"other model", "m1", "3", false, "m2", 3, true, true},
      {"model differs in case", "m1", "3", false, "M1", 3, true, true},
      {"other dimensions", "m1", "3", false, "m1", 4, true, true},
      {"table dropped", "m1", "3", true, "m1", 3, true, true},
      {"no rows at all", std::nullopt, std::nullopt, false, "m1", 3, false, true},
      {"dimensions only", std::nullopt, "3", false, "m1", 3, true, true},
      {"model only", "m1", std::nullopt, false, "m1", 3, true, true},
      {"dimensions with a space", "m1", " 3", false, "m1", 3, true, true},
      {"dimensions with a point", "m1", "3.0", false, "m1", 3, true, true},
      {"negative dimensions", "m1", "-3", false, "m1", 3, true, true},
      {"empty dimensions", "m1", "", false, "m1", 3, true, true},
      {"not a number, no model", std::nullopt, "three", false, "m1", 3, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto store = open_store(dir / "memory.db");
    // Every row starts from m1 with 3 dimensions recorded and one stored vector row.
    ASSERT_TRUE(store->ensure_embedding_space("m1", 3).has_value());
    const auto id = insert(*store, "note about tea", kX);
    Inspector inspect(dir / "memory.db");
    // The meta rows are rewritten as the case says. The strings spliced into the SQL are fixed
    // literals from the table above.
    inspect.run("DELETE FROM meta");
    if (row.model) inspect.run("INSERT INTO meta VALUES ('model', '" + *row.model + "')");
    if (row.dimensions) {
      inspect.run("INSERT INTO meta VALUES ('dimensions', '" + *row.dimensions + "')");
    }
    if (row.drop_table) inspect.run("DROP TABLE vec_memories");

    auto result = store->ensure_embedding_space(row.call_model, row.call_dimensions);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.result);
    // Whether or not it rebuilds, the call must leave a vector table behind.
    ASSERT_TRUE(inspect.has_vector_table());
    EXPECT_EQ(inspect.vector_rows(), row.rebuilt ? 0 : 1);
    if (row.rebuilt) {
      EXPECT_EQ(inspect.meta("model"), row.call_model);
      // Meta is written back as the plain decimal of the call's width, and the table's FLOAT[n] is
      // checked to match it.
      EXPECT_EQ(inspect.meta("dimensions"), std::to_string(row.call_dimensions));
      EXPECT_NE(
          inspect.vector_table_sql()->find("FLOAT[" + std::to_string(row.call_dimensions) + "]"),
          std::string::npos);
    }
    // A rebuild keeps every note, still found by keyword.
    EXPECT_EQ(ids_of(*store->keyword_search("tea", 5, false)), std::vector<std::int64_t>{id});
  }
}

// A width of zero is refused as an Api error with kEmptyVector before the store touches the file:
// no table is created and meta stays empty.
TEST(EnsureEmbeddingSpace, ZeroDimensionsFailBeforeAnythingIsRead) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  auto result = store->ensure_embedding_space("m1", 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Api);
  EXPECT_EQ(result.error().message(), kEmptyVector);
  Inspector inspect(dir / "memory.db");
  EXPECT_FALSE(inspect.has_vector_table());
  EXPECT_EQ(inspect.number("SELECT count(*) FROM meta"), 0);
}

// Only digits are accepted, with at most one leading '+' and leading zeros allowed. The uint64
// maximum parses, and one more overflows to nullopt. Any whitespace, sign without digits, minus,
// decimal point or "0x" prefix rejects the whole text.
TEST(ParseDimensions, OnlyPlainUnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"1536", 1536},
      {"+3", 3},
      {"03", 3},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_dimensions(row.text), row.expected);
  }
}

// --- Notes ------------------------------------------------------------------

TEST(MemoryStoreNotes, WithoutVectorTableNotesAreKeptAndFoundByKeywordOnly) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  const auto first = insert(*store, "prefers tabs over spaces");
  const auto second = insert(*store, "lives in Lyon");
  // Without the vector table, a vector-bearing insert fails with kVectorTableMissing and keeps no
  // note, so the count stays at 2.
  auto refused = store->insert_memory("with a vector", kX);
  ASSERT_FALSE(refused.has_value());
  expect_database_error(refused.error(), kVectorTableMissing);
  EXPECT_EQ(store->memory_stats()->notes, 2U);
  EXPECT_EQ(ids_of(*store->keyword_search("tabs", 5, false)), std::vector<std::int64_t>{first});
  // A missing table gives an empty vector search rather than an error.
  EXPECT_TRUE(store->vector_search(kX, 5)->empty());
  EXPECT_EQ(*store->count_unembedded_memories(), 2U);
  EXPECT_EQ(ids_of(*store->list_unembedded_memories(10)),
            (std::vector<std::int64_t>{first, second}));
  // The failed update also leaves the old content in place, as the repeated "tabs" search below
  // shows.
  auto update = store->update_memory(first, "with a vector", kX);
  ASSERT_FALSE(update.has_value());
  expect_database_error(update.error(), kVectorTableMissing);
  EXPECT_EQ(ids_of(*store->keyword_search("tabs", 5, false)), std::vector<std::int64_t>{first});
}

TEST(MemoryStoreNotes, VectorOfTheWrongWidthStoresNothing) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto kept = insert(*store, "three wide", kX);
  EXPECT_EQ(*store->count_unembedded_memories(), 0U);
  const std::vector<float> four = {1, 0, 0, 0};
  // vec0 rejects the 4-wide vector. The note count staying at 1 shows that the note insert is
  // undone along with it.
  auto refused = store->insert_memory("four wide", four);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Database);
  EXPECT_NE(refused.error().message().find("Dimension mismatch"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(store->memory_stats()->notes, 1U);
  Inspector inspect(dir / "memory.db");
  EXPECT_EQ(inspect.vector_rows(), 1);
  EXPECT_EQ(ids_of(*store->keyword_search("wide", 5, false)), std::vector<std::int64_t>{kept});
}

TEST(MemoryStoreNotes, CreationTimeIsUtcWithNumericOffsetAndWholeFractionGroups) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  // before and after bound the stored time, which must come from the current UTC clock.
  const Timestamp before = now_utc();
  auto record = store->insert_memory("timed", std::nullopt);
  const Timestamp after = now_utc();
  ASSERT_TRUE(record.has_value());
  EXPECT_GE(record->created_at, before);
  EXPECT_LE(record->created_at, after);
  Inspector inspect(dir / "memory.db");
  const std::string stored = *inspect.text("SELECT created_at FROM memories");
  ASSERT_TRUE(stored.ends_with("+00:00")) << stored;
  // "YYYY-MM-DDThh:mm:ss" is 19 bytes; a fraction adds "." and 3, 6 or 9 digits.
  const std::size_t fraction = stored.size() - 19 - 6;
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << stored;
  EXPECT_EQ(stored[10], 'T');
  // Parsing the stored text must give back exactly the returned Timestamp, so no precision is lost
  // in storage.
  EXPECT_EQ(*parse_rfc3339(stored), record->created_at);
  EXPECT_EQ(store->list_unembedded_memories(1)->front().created_at, record->created_at);
}

TEST(MemoryStoreNotes, UpdateKeepsIdAndCreationTimeAndDropsTheVector) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto original = *store->insert_memory("drinks coffee", kX);
  // An update of an absent id succeeds with an empty optional and inserts nothing.
  auto missing = store->update_memory(original.id + 1, "nobody", std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(store->memory_stats()->notes, 1U);

  auto updated = store->update_memory(original.id, "drinks tea now", std::nullopt);
  ASSERT_TRUE(updated.has_value());
  ASSERT_TRUE(updated->has_value());
  // The id and creation time stay; only the content changes.
  EXPECT_EQ(**updated, (MemoryRecord{original.id, "drinks tea now", original.created_at}));
  EXPECT_TRUE(store->keyword_search("coffee", 5, false)->empty());
  EXPECT_EQ(ids_of(*store->keyword_search("tea", 5, false)),
            std::vector<std::int64_t>{original.id});
  // An update without a vector drops the old one, so the note counts as unembedded and vector
  // search no longer finds it.
  EXPECT_EQ(*store->count_unembedded_memories(), 1U);
  EXPECT_TRUE(store->vector_search(kX, 5)->empty());

  // An update carrying a vector stores the new one in place of the old.
  ASSERT_TRUE(store->update_memory(original.id, "drinks water", kY).has_value());
  EXPECT_EQ(*store->count_unembedded_memories(), 0U);
  EXPECT_EQ(ids_of(*store->vector_search(kY, 5)), std::vector<std::int64_t>{original.id});
  Inspector(dir / "memory.db").expect_intact();
}

TEST(MemoryStoreNotes, DeleteRemovesNoteIndexEntryAndVector) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto id = insert(*store, "forget me", kX);
  insert(*store, "keep me", kY);
  // Delete reports true only while the note exists. Its FTS entry and vector row go with it.
  EXPECT_EQ(*store->delete_memory(id), true);
  EXPECT_EQ(*store->delete_memory(id), false);
  EXPECT_TRUE(store->keyword_search("forget", 5, false)->empty());
  Inspector inspect(dir / "memory.db");
  EXPECT_EQ(
      inspect.number("SELECT count(*) FROM vec_memories WHERE memory_id = " + std::to_string(id)),
      0);
  inspect.expect_intact();
}

TEST(MemoryStoreNotes, IdOfTheHighestDeletedNoteIsReused) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  insert(*store, "one");
  const auto highest = insert(*store, "two");
  ASSERT_TRUE(*store->delete_memory(highest));
  // The new id is one above the highest remaining id, so deleting the highest note frees its id
  // for the next insert.
  EXPECT_EQ(insert(*store, "three"), highest);
}

// A vector row whose note is gone (left by an older version, or a crash of
// another program) must not pass for the vector of a new note that reuses
// the id.
TEST(MemoryStoreNotes, NewNoteNeverInheritsAnOrphanedVector) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto first = insert(*store, "first note", kX);
  Inspector inspect(dir / "memory.db");
  // first + 1 is the id the next insert will take, so the planted row sits exactly where a new
  // note will land.
  const auto reused = first + 1;
  inspect.run("INSERT INTO vec_memories (memory_id, embedding) VALUES (" + std::to_string(reused) +
              ", '[0,1,0]')");

  // The planted row must not count as this note's vector. The note is unembedded, and a kY search,
  // which would match the planted [0,1,0] exactly, returns only first.
  EXPECT_EQ(insert(*store, "stored without vector"), reused);
  EXPECT_EQ(*store->count_unembedded_memories(), 1U);
  EXPECT_EQ(ids_of(*store->vector_search(kY, 5)), std::vector<std::int64_t>{first});
  ASSERT_TRUE(*store->delete_memory(reused));

  inspect.run("INSERT INTO vec_memories (memory_id, embedding) VALUES (" + std::to_string(reused) +
              ", '[0,1,0]')");
  // With its own vector the insert no longer trips over the leftover row.
  EXPECT_EQ(insert(*store, "stored with vector", kXY), reused);
  auto hits = *store->vector_search(kXY, 1);
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].id, reused);
  // A score of 1 against kXY shows the stored vector is the new kXY. The planted [0,1,0] would
  // score only 1/sqrt(2).
  EXPECT_NEAR(hits[0].score, 1.0F, 1e-6);
}

TEST(MemoryStoreNotes, StoringAVectorForADeletedNoteIsSkippedSilently) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto id = insert(*store, "about to go");
  ASSERT_TRUE(*store->delete_memory(id));
  // store_vectors reports success for an id with no note, but writes no vector row.
  EXPECT_TRUE(store->store_vectors(id, kX).has_value());
  Inspector inspect(dir / "memory.db");
  EXPECT_EQ(inspect.vector_rows(), 0);
  // And the next note under that id starts without a vector.
  EXPECT_EQ(insert(*store, "newcomer"), id);
  EXPECT_EQ(*store->count_unembedded_memories(), 1U);
}

TEST(MemoryStoreNotes, StoreVectorsReplacesAndNeedsTheTable) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  const auto id = insert(*store, "note");
  auto missing = store->store_vectors(id, kX);
  ASSERT_FALSE(missing.has_value());
  // Unlike insert_memory, which returns kVectorTableMissing, store_vectors passes SQLite's own "no
  // such table" message through.
  expect_database_error(missing.error(), "no such table: vec_memories");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  ASSERT_TRUE(store->store_vectors(id, kX).has_value());
  // A second store_vectors replaces the first vector, leaving one row that matches kY exactly.
  ASSERT_TRUE(store->store_vectors(id, kY).has_value());
  auto hits = *store->vector_search(kY, 5);
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_NEAR(hits[0].score, 1.0F, 1e-6);
  Inspector inspect(dir / "memory.db");
  EXPECT_EQ(inspect.vector_rows(), 1);
}

TEST(MemoryStoreNotes, StatsCountNotesAndReadTheRecordedWidth) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  // The width is nullopt until a space is recorded, and again whenever the recorded text does not
  // parse.
  EXPECT_EQ(*store->memory_stats(), (MemoryStats{0, std::nullopt}));
  insert(*store, "a");
  ASSERT_TRUE(store->ensure_embedding_space("m", 768).has_value());
  EXPECT_EQ(*store->memory_stats(), (MemoryStats{1, 768}));
  Inspector(dir / "memory.db").run("UPDATE meta SET value = 'wide' WHERE key = 'dimensions'");
  EXPECT_EQ(*store->memory_stats(), (MemoryStats{1, std::nullopt}));
}

TEST(MemoryStoreNotes, ListingTakesUpToTheLimitByAscendingId) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto a = insert(*store, "a");
  insert(*store, "b", kX);
  const auto c = insert(*store, "c");
  const auto d = insert(*store, "d");
  // A limit of 0 gives an empty list. A limit of 2 takes the two lowest unembedded ids, a and c,
  // skipping b because it has a vector. The uint64 maximum returns all three.
  EXPECT_TRUE(store->list_unembedded_memories(0)->empty());
  EXPECT_EQ(ids_of(*store->list_unembedded_memories(2)), (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(ids_of(*store->list_unembedded_memories(std::numeric_limits<std::uint64_t>::max())),
            (std::vector<std::int64_t>{a, c, d}));
  EXPECT_EQ(*store->count_unembedded_memories(), 3U);
}

TEST(MemoryStoreNotes, HandWrittenCreationTimes) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  const auto offset = insert(*store, "with an offset");
  const auto broken = insert(*store, "with a word");
  Inspector inspect(dir / "memory.db");
  // The space separator and the +02:00 offset are accepted, and the time is normalised to UTC:
  // 10:00 at +02:00 becomes 08:00Z.
  inspect.run("UPDATE memories SET created_at = '2024-05-01 10:00:00+02:00' WHERE id = " +
              std::to_string(offset));
  inspect.run("UPDATE memories SET created_at = 'yesterday' WHERE id = " + std::to_string(broken));
  const auto listed = *store->list_unembedded_memories(10);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(format_rfc3339(listed[0].created_at, UtcDesignator::Z), "2024-05-01T08:00:00Z");
  // An unparseable time reads back as a default Timestamp when listing, but an update of that note
  // fails and leaves its content untouched.
  EXPECT_EQ(listed[1].created_at, Timestamp{});

  auto update = store->update_memory(broken, "changed", std::nullopt);
  ASSERT_FALSE(update.has_value());
  expect_database_error(update.error(),
                        "invalid created_at timestamp: input contains invalid "
                        "characters");
  EXPECT_EQ(inspect.text("SELECT content FROM memories WHERE id = " + std::to_string(broken)),
            "with a word");
  auto fine = store->update_memory(offset, "changed", std::nullopt);
  ASSERT_TRUE(fine.has_value());
  // Updating a note whose time was written by hand keeps that time, still normalised to UTC.
  EXPECT_EQ(format_rfc3339((*fine)->created_at, UtcDesignator::Z), "2024-05-01T08:00:00Z");
}

// --- Keyword search ---------------------------------------------------------

TEST(KeywordTerms, SplitOnEveryCharacterThatIsNeitherLetterNorDigit) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
  };
  // Splitting works on Unicode letters and digits, not ASCII only, and keeps case. A byte that is
  // not valid text acts as a separator.
  const Case cases[] = {
      {"punctuation and digits", "re-use (version 2)?", {"re", "use", "version", "2"}},
      {"apostrophe", "don't use tabs!", {"don", "t", "use", "tabs"}},
      {"underscore", "snake_case", {"snake", "case"}},
      {"case kept", "Lyon LYON", {"Lyon", "LYON"}},
      {"letters with diacritics", "Café naïve", {"Café", "naïve"}},
      {"other scripts", "日本語 Москва", {"日本語", "Москва"}},
      {"other numbers", "x² Ⅻ", {"x²", "Ⅻ"}},
      {"quotes", "\"quoted\"", {"quoted"}},
      {"bytes that are not text",
       std::string("a\xFF"
                   "b"),
       {"a", "b"}},
      {"only punctuation", "?!.,;:-_'\"()", {}},
      {"empty", "", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keyword_terms(row.text), row.terms);
  }
  // Every term becomes a quoted phrase and the phrases are joined with OR, so a note matching any
  // one term is a hit. Text with no terms gives an empty query.
  EXPECT_EQ(keyword_match_query("don't use tabs!"), R"("don" OR "t" OR "use" OR "tabs")");
  EXPECT_EQ(keyword_match_query("..."), "");
}

TEST(KeywordSearch, MatchesAnyTermIgnoringCaseAndDiacritics) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  const auto cafe = insert(*store, "Meets Anna at the Café on Fridays");
  const auto tabs = insert(*store, "prefers tabs");
  insert(*store, "unrelated");
  EXPECT_EQ(ids_of(*store->keyword_search("cafe", 5, false)), std::vector<std::int64_t>{cafe});
  EXPECT_EQ(ids_of(*store->keyword_search("ANNA", 5, false)), std::vector<std::int64_t>{cafe});
  // "or" is a plain lowercase term here. "friday's" splits into "friday" and "s", while "café"
  // matches the first note.
  auto both = *store->keyword_search("TABS or friday's café", 5, false);
  std::vector<std::int64_t> found = ids_of(both);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{cafe, tabs}));
  // keyword_match is set on every hit from a keyword search.
  for (const auto& hit : both)
    EXPECT_TRUE(hit.keyword_match);
}

TEST(KeywordSearch, NothingToSearchGivesAnEmptyList) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  insert(*store, "something");
  EXPECT_TRUE(store->keyword_search("?!", 5, false)->empty());
  // An empty or punctuation-only query, or a limit of 0, gives an empty list rather than an error.
  EXPECT_TRUE(store->keyword_search("", 5, false)->empty());
  EXPECT_TRUE(store->keyword_search("something", 0, false)->empty());
  // Words FTS5 would read as operators are quoted terms here.
  EXPECT_TRUE(store->keyword_search("AND OR NOT NEAR", 5, false).has_value());
}

TEST(KeywordSearch, LimitKeepsTheBestRanksWithNegatedRankAsScore) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  insert(*store, "tea");
  insert(*store, "tea tea tea");
  insert(*store, "tea and a long sentence about many other things entirely");
  insert(*store, "tea tea");
  insert(*store, "green tea with a little milk");
  Inspector inspect(dir / "memory.db");
  std::vector<std::pair<std::int64_t, double>> expected;
  {
    // This reference query ranks by raw bm25 in ascending order, where lower means better in FTS5,
    // and keeps the best two.
    auto statement = inspect.db().prepare(
        "SELECT rowid, bm25(memories_fts) FROM memories_fts WHERE memories_fts MATCH '\"tea\"' "
        "ORDER BY 2 LIMIT 2");
    ASSERT_TRUE(statement.has_value());
    while (*statement->step()) {
      expected.emplace_back(*statement->column_int64(0), *statement->column_double(1));
    }
  }
  auto hits = *store->keyword_search("tea", 2, false);
  ASSERT_EQ(hits.size(), 2U);
  ASSERT_EQ(expected.size(), 2U);
  for (std::size_t index = 0; index < hits.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(hits[index].id, expected[index].first);
    // Exact equality requires the store to convert the rank to float and then negate it, so a
    // higher score means a better match.
    EXPECT_EQ(hits[index].score, -static_cast<float>(expected[index].second));
  }
  EXPECT_GE(hits[0].score, hits[1].score);
}

TEST(KeywordSearch, OnlyUnembeddedFiltersOnceTheVectorTableExists) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  const auto plain = insert(*store, "tea note plain");
  // Before the vector table exists, the true flag filters nothing. Once the table exists it
  // excludes notes that have a vector.
  EXPECT_EQ(ids_of(*store->keyword_search("tea", 5, true)), std::vector<std::int64_t>{plain});
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  insert(*store, "tea note embedded", kX);
  EXPECT_EQ(ids_of(*store->keyword_search("tea", 5, true)), std::vector<std::int64_t>{plain});
  EXPECT_EQ(store->keyword_search("tea", 5, false)->size(), 2U);
}

// --- Vector search ----------------------------------------------------------

TEST(VectorSearch, NearestFirstWithSimilarityAsScore) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  // With no vector table, the search returns an empty list.
  EXPECT_TRUE(store->vector_search(kX, 5)->empty());
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  const auto x = insert(*store, "x", kX);
  const auto y = insert(*store, "y", kY);
  const auto xy = insert(*store, "xy", kXY);
  insert(*store, "no vector");
  auto hits = *store->vector_search(kX, 10);
  // Results run nearest first. The note without a vector never appears, and the scores are cosine
  // similarities: 1, 1/sqrt(2), 0.
  EXPECT_EQ(ids_of(hits), (std::vector<std::int64_t>{x, xy, y}));
  ASSERT_EQ(hits.size(), 3U);
  EXPECT_NEAR(hits[0].score, 1.0F, 1e-6);
  EXPECT_NEAR(hits[1].score, 1.0F / std::sqrt(2.0F), 1e-6);
  EXPECT_NEAR(hits[2].score, 0.0F, 1e-6);
  for (const auto& hit : hits)
    EXPECT_FALSE(hit.keyword_match);
  EXPECT_EQ(ids_of(*store->vector_search(kX, 1)), std::vector<std::int64_t>{x});
  // Limits of 1 and 0 are honoured, with 0 giving an empty list.
  EXPECT_TRUE(store->vector_search(kX, 0)->empty());
}

// vec0 refuses k above 4096 outright; a configured top_k beyond it must not
// turn every search into a failure.
TEST(VectorSearch, KBeyondTheLibraryLimitIsClamped) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  insert(*store, "x", kX);
  // Every k from the boundary up to the uint64 maximum must succeed and return the one stored
  // note.
  for (std::uint64_t k : {std::uint64_t{4096}, std::uint64_t{4097}, std::uint64_t{100000},
                          std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(k);
    auto hits = store->vector_search(kX, k);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_EQ(hits->size(), 1U);
  }
}

TEST(VectorSearch, QueryOfAnotherWidthFailsWithTheLibrarysMessage) {
  TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  insert(*store, "x", kX);
  const std::vector<float> wide = {1, 0, 0, 0};
  // The query's width must match the table's, and vec0's "Dimension mismatch" text is passed
  // through.
  auto hits = store->vector_search(wide, 5);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), EngineError::Kind::Database);
  EXPECT_NE(hits.error().message().find("Dimension mismatch"), std::string::npos)
      << hits.error().message();
}

TEST(VectorBlob, LittleEndianSinglePrecisionWithoutHeader) {
  const std::vector<float> vector = {1.0F, -2.5F};
  // Two floats pack into 8 bytes, four per value, least significant byte first, with nothing
  // before them. An empty vector packs to an empty blob.
  const auto blob = vector_blob(vector);
  const std::vector<std::byte> expected = {std::byte{0x00}, std::byte{0x00}, std::byte{0x80},
                                           std::byte{0x3F}, std::byte{0x00}, std::byte{0x00},
                                           std::byte{0x20}, std::byte{0xC0}};
  EXPECT_EQ(blob, expected);
  EXPECT_TRUE(vector_blob({}).empty());
}

}  // namespace
}  // namespace velmoran::rag
