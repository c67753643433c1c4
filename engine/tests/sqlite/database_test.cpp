/*
 * Tests the SQLite wrapper by opening real database files inside a TempDir. The areas covered are
 * file modes on open, typed binding and reading, preparing exactly one statement, running scripts,
 * converting errors, write transactions under a busy lock, and the vec0 vector extension.
 * open_or_die and count are helpers that report problems through EXPECT checks, so a broken helper
 * call is recorded and the test goes on. The vector test calls register_vector_extension before it
 * opens its connection, because only connections opened after registration are expected to have
 * vec0.
 */
#include "velmoran/sqlite/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "velmoran/sqlite/vector_extension.h"

namespace velmoran::sqlite {
namespace {

using velmoran::testing::TempDir;

// Opens the file with default options and hands back the connection. When the open fails, the
// SQLite error message is attached to the recorded failure.
Database open_or_die(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().message);
  return std::move(db).value();
}

// Prepares the query, steps once and reads column 0 as an integer. The query must yield at least
// one row whose first column is an integer, as a count(*) does.
std::int64_t count(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(*statement->step());
  return *statement->column_int64(0);
}

TEST(Database, CreatesMissingFileReadableByOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  // A zero mask makes the resulting mode depend only on what Database::open requests. The old mask
  // is restored right after the open, so the rest of the process is unaffected.
  const mode_t old_mask = ::umask(0);
  auto db = Database::open(path);
  ::umask(old_mask);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // Turning on WAL and writing a row makes SQLite create the -wal and -shm side files, so all
  // three files exist when their modes are checked.
  ASSERT_TRUE(db->execute_script("CREATE TABLE t (x); PRAGMA journal_mode = WAL; INSERT INTO t "
                                 "VALUES (1);")
                  .has_value());
  for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    // Only the permission bits are compared. With a zero mask, 0600 shows that the open itself
    // limits new files to owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
  }
}

TEST(Database, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  { open_or_die(path); }
  // The first open created the file. The second open must leave the 0640 set here untouched, so
  // the owner-only mode applies only to files the open creates.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  { open_or_die(path); }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U);
}

TEST(Database, OpenFailureCarriesSqlitesMessage) {
  TempDir dir;
  OpenOptions options;
  // With create switched off, a missing file is an error rather than a new database. The test also
  // checks that no file is left behind.
  options.create = false;
  auto db = Database::open(dir.file("missing.db"), options);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().message, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(Database, BoundValuesRoundTripUnchanged) {
  TempDir dir;
  Database db = open_or_die(dir.file("values.db"));
  ASSERT_TRUE(db.execute_script("CREATE TABLE v (i INTEGER, t TEXT, b BLOB, n)").has_value());
  // The explicit length of 38 keeps the embedded NUL and the bytes after it. Building the string
  // from a plain char pointer would stop at the NUL.
  const std::string text("quote ' and \"double\" and NUL \0 inside", 38);
  const std::array<std::byte, 3> blob{std::byte{0}, std::byte{0xFF}, std::byte{7}};
  {
    auto insert = db.prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.has_value());
    // INT64_MIN is the lowest signed value, so any narrowing of the bound integer would show on
    // the way back.
    ASSERT_TRUE(insert->bind_int64(1, INT64_MIN).has_value());
    ASSERT_TRUE(insert->bind_text(2, text).has_value());
    ASSERT_TRUE(insert->bind_blob(3, blob).has_value());
    ASSERT_TRUE(insert->bind_null(4).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // The first row of a new table gets rowid 1, and changes counts the single inserted row.
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_EQ(db.changes(), 1);
  auto select = db.prepare("SELECT i, t, b, n, 2.5 FROM v");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_int64(0), INT64_MIN);
  EXPECT_EQ(*select->column_text(1), text);
  const auto stored = *select->column_blob(2);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), blob.begin(), blob.end()));
  // A bound null reads back as the Null column type, not as an empty value.
  EXPECT_EQ(select->column_type(3), ColumnType::Null);
  EXPECT_EQ(*select->column_double(4), 2.5);
  // An integer widens to double.
  EXPECT_EQ(*select->column_double(0), static_cast<double>(INT64_MIN));
  // The table holds a single row, so the second step reports no row.
  EXPECT_FALSE(*select->step());
}

TEST(Database, ColumnOfTheWrongTypeIsAnError) {
  TempDir dir;
  Database db = open_or_die(dir.file("types.db"));
  auto select = db.prepare("SELECT NULL AS content, 'x' AS id");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(*select->step());
  struct Case {
    const char* name;
    SqlResult<void> outcome;
    int code;
    const char* message;
  };
  // Keeps only the error of a SqlResult of any value type. This lets results of different column
  // readers share one Case table.
  auto as_void = [](auto result) -> SqlResult<void> {
    if (!result.has_value()) return std::move(result).error();
    return SqlResult<void>::ok();
  };
  // Each mismatch message names the stored type, the index and the column alias. An index past the
  // last column gives SQLITE_RANGE instead of SQLITE_MISMATCH.
  const Case cases[] = {
      {"null as text", as_void(select->column_text(0)), SQLITE_MISMATCH,
       "invalid column type Null at index 0, name content"},
      {"text as integer", as_void(select->column_int64(1)), SQLITE_MISMATCH,
       "invalid column type Text at index 1, name id"},
      {"text as double", as_void(select->column_double(1)), SQLITE_MISMATCH,
       "invalid column type Text at index 1, name id"},
      {"text as blob", as_void(select->column_blob(1)), SQLITE_MISMATCH,
       "invalid column type Text at index 1, name id"},
      {"past the last column", as_void(select->column_int64(2)), SQLITE_RANGE,
       "invalid column index 2"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.outcome.has_value());
    EXPECT_EQ(row.outcome.error().code, row.code);
    EXPECT_EQ(row.outcome.error().message, row.message);
  }
}

TEST(Database, PrepareTakesExactlyOneStatement) {
  TempDir dir;
  Database db = open_or_die(dir.file("one.db"));
  // Whitespace and a line break after the single statement's semicolon are accepted.
  EXPECT_TRUE(db.prepare("SELECT 1;  \n").has_value());
  // A second statement makes prepare fail outright, so the first statement is not run on its own
  // either.
  auto two = db.prepare("SELECT 1; DROP TABLE x");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "more than one statement in a prepared text");
  // Text holding only a comment compiles to no statement and is reported as an error.
  auto none = db.prepare("  -- nothing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no statement in a prepared text");
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEKT\": syntax error");
}

TEST(Database, ScriptStopsAtTheFirstFailure) {
  TempDir dir;
  Database db = open_or_die(dir.file("script.db"));
  // Statements run in order. The create and the first insert take effect, the missing table stops
  // the script, and the fourth statement never runs, so the count is 1.
  auto outcome = db.execute_script(
      "CREATE TABLE a (x); INSERT INTO a VALUES (1); INSERT INTO missing VALUES (2); "
      "INSERT INTO a VALUES (3);");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "no such table: missing");
  EXPECT_EQ(count(db, "SELECT count(*) FROM a"), 1);
}

TEST(Database, ErrorConvertsToTheDatabaseVariant) {
  // A SqliteError converts into an EngineError of the Database kind, and its message passes
  // through unchanged.
  const EngineError error = SqliteError{SQLITE_BUSY, "database is locked"};
  EXPECT_EQ(error.kind(), EngineError::Kind::Database);
  EXPECT_EQ(error.message(), "database is locked");
}

TEST(WriteTransaction, RolledBackUnlessCommitted) {
  TempDir dir;
  Database db = open_or_die(dir.file("tx.db"));
  ASSERT_TRUE(db.execute_script("CREATE TABLE t (x)").has_value());
  {
    // Leaving this scope destroys the transaction without a commit. Afterwards the connection is
    // back in autocommit and the insert is gone.
    auto transaction = WriteTransaction::begin(db);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.execute_script("INSERT INTO t VALUES (1)").has_value());
    EXPECT_FALSE(db.is_autocommit());
  }
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
  {
    auto transaction = WriteTransaction::begin(db);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.execute_script("INSERT INTO t VALUES (2)").has_value());
    // Only an explicit commit keeps the insert once the transaction object is destroyed.
    ASSERT_TRUE(transaction->commit().has_value());
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
}

TEST(WriteTransaction, SecondWriterWaitsTheBusyTimeoutThenFails) {
  TempDir dir;
  Database first = open_or_die(dir.file("busy.db"));
  Database second = open_or_die(dir.file("busy.db"));
  ASSERT_TRUE(first.execute_script("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").has_value());
  // A zero busy timeout makes the second writer fail at once instead of waiting.
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(0)).has_value());
  // The first connection holds the write lock until the end of the test.
  auto holding = WriteTransaction::begin(first);
  ASSERT_TRUE(holding.has_value());
  auto refused = WriteTransaction::begin(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, SQLITE_BUSY);
  EXPECT_EQ(refused.error().message, "database is locked");
  // A reader is not held up by the writer under WAL.
  EXPECT_EQ(count(second, "SELECT count(*) FROM t"), 0);
}

TEST(VectorExtension, PathComesFromTheEnvironmentWhenSet) {
  // The variable's current value is saved so it can be restored and other tests see the
  // environment unchanged.
  const char* saved = std::getenv("VELMORAN_VEC0_PATH");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VELMORAN_VEC0_PATH", "/opt/velmoran/vec0.so", 1);
  // A non-empty value is returned as the path, exactly as given.
  EXPECT_EQ(vector_extension_path(), "/opt/velmoran/vec0.so");
  ::setenv("VELMORAN_VEC0_PATH", "", 1);
  // An empty value counts as unset, so the path falls back to a default whose file name is
  // vec0.so.
  EXPECT_EQ(vector_extension_path().filename(), "vec0.so");
  EXPECT_NE(vector_extension_path(), "/opt/velmoran/vec0.so");
  if (restore) {
    ::setenv("VELMORAN_VEC0_PATH", restore->c_str(), 1);
  } else {
    ::unsetenv("VELMORAN_VEC0_PATH");
  }
}

TEST(VectorExtension, EveryLaterConnectionHasVec0WithTheKEqualsForm) {
  // Registration happens before the connection below is opened. The error message is only
  // evaluated and streamed when registration fails.
  ASSERT_TRUE(register_vector_extension().has_value())
      << register_vector_extension().error().message;
  TempDir dir;
  Database db = open_or_die(dir.file("vec.db"));
  // vec_version can be prepared only if vec0 is available on this freshly opened connection.
  auto version = db.prepare("SELECT vec_version()");
  ASSERT_TRUE(version.has_value()) << version.error().message;
  ASSERT_TRUE(*version->step());
  EXPECT_EQ(*version->column_text(0), "v0.1.9");
  // Two orthogonal unit vectors are stored under cosine distance.
  ASSERT_TRUE(db.execute_script("CREATE VIRTUAL TABLE v USING vec0(id INTEGER PRIMARY KEY, "
                                "e FLOAT[2] distance_metric=cosine);"
                                "INSERT INTO v VALUES (1, '[1,0]'), (2, '[0,1]');")
                  .has_value());
  // SQLite 3.40 cannot hand a LIMIT to the virtual table: k must be bound.
  auto knn = db.prepare("SELECT id, distance FROM v WHERE e MATCH '[1,0]' AND k = ?1");
  ASSERT_TRUE(knn.has_value()) << knn.error().message;
  ASSERT_TRUE(knn->bind_int64(1, 1).has_value());
  // With k bound to 1, only the nearest row comes back: id 1, at cosine distance 0 from the
  // identical query vector.
  ASSERT_TRUE(*knn->step());
  EXPECT_EQ(*knn->column_int64(0), 1);
  EXPECT_EQ(*knn->column_double(1), 0.0);
  EXPECT_FALSE(*knn->step());
  // vec0's own limit, which the memory store clamps to.
  ASSERT_TRUE(knn->reset().has_value());
  ASSERT_TRUE(knn->bind_int64(1, 4097).has_value());
  auto refused = knn->step();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "k value in knn query too large, provided 4097 and the limit is 4096");
}

}  // namespace
}  // namespace velmoran::sqlite
