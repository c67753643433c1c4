// A thin owner of SQLite connections and prepared statements.
//
// Every database of the system (the memory stores, the application database)
// goes through these types, so that outside input only ever reaches SQL as a
// bound parameter: `prepare` takes fixed statement text written in our code,
// and values travel through the `bind_*` calls.
//
//   auto db = VELMORAN_TRY(Database::open("/path/app.db"));
//   auto insert = VELMORAN_TRY(db.prepare("INSERT INTO notes (text) VALUES (?1)"));
//   VELMORAN_TRY(insert.bind_text(1, user_text));
//   VELMORAN_TRY(insert.step());
//
// Failures are `SqliteError`s: SQLite's result code and its own message (or
// the message of an extension such as sqlite-vec, which SQLite passes on).
// A `SqliteError` converts to `EngineError::Database` carrying that message,
// so `VELMORAN_TRY` propagates it from engine functions without more code.
//
// Threading: a `Database` is opened without SQLite's own mutex (SQLite's
// multi-thread mode): one thread at a time may use a connection and the
// statements prepared on it; the owner serialises access (the memory store
// holds a mutex around its connection). Distinct connections, to the same file
// or not, may be used on different threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/error.h"
#include "velmoran/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmoran::sqlite {

// The failure of one SQLite step.
struct SqliteError {
  // SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_PRIMARYKEY …);
  // SQLITE_ERROR for failures our wrapper reports itself (a column of the wrong
  // type, a library that cannot be loaded).
  int code = 1;
  std::string message;

  // `EngineError::Database` with the message, for the engine's callers.
  operator EngineError() const { return EngineError::database(message); }  // NOLINT
};

template <class T>
using SqlResult = Result<T, SqliteError>;

// How a column value is stored in SQLite.
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

// "Integer", "Float", "Text", "Blob", "Null", as column type errors name them.
std::string_view column_type_name(ColumnType type);

// A prepared statement. Finalised in the destructor; movable, not copyable.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based, as ?1 is numbered). Text and blobs are
  // copied by SQLite, so the caller's bytes need not outlive the call.
  // Errors: SQLITE_RANGE for an index the statement lacks, SQLITE_TOOBIG.
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_text(int index, std::string_view text);
  SqlResult<void> bind_blob(int index, std::span<const std::byte> bytes);
  SqlResult<void> bind_null(int index);

  // Runs the statement to its next row: true when a row is ready to be read,
  // false when the statement has finished. Blocks for as long as SQLite does
  // (up to the connection's busy time-out when the database is locked).
  SqlResult<bool> step();

  // Steps until the statement has finished, ignoring any rows.
  SqlResult<void> run();

  // Readies the statement to run again; bindings are kept.
  SqlResult<void> reset();

  // Column access on the current row; `index` is 0-based. A column read as a
  // type it does not hold fails with "invalid column type <Type> at index <i>,
  // name <name>" (SQLITE_MISMATCH); an index past the last column with
  // "invalid column index <i>" (SQLITE_RANGE).
  int column_count() const;
  ColumnType column_type(int index) const;
  // Integer columns only.
  SqlResult<std::int64_t> column_int64(int index) const;
  // Float columns, and integer columns widened to double.
  SqlResult<double> column_double(int index) const;
  // Text columns only.
  SqlResult<std::string> column_text(int index) const;
  // Blob columns only. The bytes belong to the statement and stay valid
  // until the next `step`, `reset` or the statement's end.
  SqlResult<std::span<const std::byte>> column_blob(int index) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  SqlResult<void> check_column(int index, ColumnType wanted, ColumnType also) const;
  SqliteError last_error(int code) const;

  sqlite3_stmt* statement_;
  sqlite3* db_;  // borrowed from the Database, which must outlive the statement
};

struct OpenOptions {
  // Creates the file when it is missing (otherwise a missing file fails).
  bool create = true;
  // Opens the file read-only.
  bool read_only = false;
  // Accepts "file:" URI names.
  bool uri = true;
  // Permission bits of a database file the open creates (before the umask is
  // applied, which can only narrow them). SQLite gives the -wal and -shm files
  // the bits of the database file. Applies to plain paths; URI names and
  // ":memory:" are left to SQLite.
  mode_t create_mode = 0600;
};

// One SQLite connection. Closed in the destructor; movable, not copyable.
class Database {
 public:
  // Opens `path` (UTF-8) with SQLite's multi-thread mode and extended result
  // codes. Errors: the open's failure with SQLite's message (for a file that
  // cannot be opened, "unable to open database file"); Io-like failures of
  // creating the file with mode `create_mode` come back as SQLITE_CANTOPEN with
  // the system's text.
  static SqlResult<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // How long a statement that finds the database locked retries before it
  // fails with SQLITE_BUSY.
  SqlResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Prepares one statement of fixed text (never text made from outside
  // input). Text after the first statement is an error, so that a statement
  // cannot quietly drop what follows it.
  SqlResult<Statement> prepare(std::string_view sql);

  // Runs every statement of a fixed script in order, ignoring rows, and stops
  // at the first failure (statements before it stay done).
  SqlResult<void> execute_script(std::string_view sql);

  // The row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // False while a transaction is open on this connection.
  bool is_autocommit() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_;
};

// A write transaction begun with "BEGIN IMMEDIATE", so it holds the write
// lock from its first statement and waits the busy time-out for it instead of
// failing half-way. Rolled back on destruction unless committed: an error
// returned in between leaves nothing of the transaction behind.
class WriteTransaction {
 public:
  // Errors: the BEGIN's failure (SQLITE_BUSY once the busy time-out passed).
  static SqlResult<WriteTransaction> begin(Database& db);

  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // "COMMIT". When it fails while the transaction is still open, the
  // transaction is rolled back and the COMMIT's error returned.
  SqlResult<void> commit();

 private:
  explicit WriteTransaction(Database& db) : db_(&db) {}
  void roll_back_if_open();

  Database* db_;  // null once committed or moved from
};

}  // namespace velmoran::sqlite
