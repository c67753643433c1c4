/*
 * Wraps the SQLite C API in result types instead of return codes. Database owns a connection
 * opened in multi-thread mode with extended result codes. It prepares single statements and runs
 * multi-statement scripts. Statement owns a prepared statement and keeps its connection for error
 * text; it binds, steps and reads columns after checking each value's storage type.
 * WriteTransaction begins with BEGIN IMMEDIATE and rolls back when destroyed, unless commit has
 * succeeded.
 */
#include "velmoran/sqlite/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace velmoran::sqlite {

namespace {

// sqlite3_errmsg describes the connection's latest error, which is more specific than the code's
// generic text.
SqliteError error_of(sqlite3* db, int code) {
  // Without a connection (or after an out-of-memory open) only the code's
  // generic text is known.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code, message != nullptr ? message : sqlite3_errstr(code)};
}

// SQLITE_NULL and any unknown type both map to Null.
ColumnType to_column_type(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// "" and ":memory:" name no file, and with URIs on, "file:" names are parsed by SQLite. So
// "data.db" counts as a path, and "file:data.db" counts only when uri is false.
bool is_plain_path(const std::string& path, bool uri) {
  if (path.empty() || path == ":memory:") return false;
  return !(uri && path.starts_with("file:"));
}

// Creates a missing database file with `mode` so that SQLite, which would
// create it world-readable, opens a file of ours instead. Best effort: when
// this fails, SQLite's own open reports the reason in its words.
void create_file_with_mode(const std::string& path, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_CREAT without O_EXCL leaves an
  // existing file and its mode alone, and the mode is still narrowed by the umask. The descriptor
  // is closed at once because only the file's existence matters.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) ::close(fd);
}

// Callers reject sizes above INT_MAX first, so this only makes the conversion explicit.
int clamp_to_int(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Float";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  // Reached only for a value outside the enumerators.
  return "Null";
}

// --- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_) {}

// Finalises its own statement before taking the other's. sqlite3_finalize on null does nothing,
// and the source keeps db_ but no statement.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

SqliteError Statement::last_error(int code) const {
  return error_of(db_, code);
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) return last_error(code);
  return SqlResult<void>::ok();
}

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return last_error(SQLITE_TOOBIG);
  // The explicit length keeps embedded NUL bytes and needs no terminator. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so `text` may die after the call.
  const int code = sqlite3_bind_text(statement_, index, text.data(), clamp_to_int(text.size()),
                                     SQLITE_TRANSIENT);
  if (code != SQLITE_OK) return last_error(code);
  return SqlResult<void>::ok();
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return last_error(SQLITE_TOOBIG);
  // A null pointer would bind NULL rather than an empty blob.
  static constexpr std::byte kNoBytes{};
  // kNoBytes is static, so the pointer stays valid; a length of 0 still binds an empty blob.
  const void* data = bytes.empty() ? &kNoBytes : bytes.data();
  const int code =
      sqlite3_bind_blob(statement_, index, data, clamp_to_int(bytes.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) return last_error(code);
  return SqlResult<void>::ok();
}

SqlResult<void> Statement::bind_null(int index) {
  const int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK) return last_error(code);
  return SqlResult<void>::ok();
}

// Returns true for a row and false when done. Every other code, including SQLITE_BUSY, becomes an
// error.
SqlResult<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return last_error(code);
}

SqlResult<void> Statement::run() {
  // Steps until done and discards any rows; the first error ends the loop and is returned.
  while (VELMORAN_TRY(step())) {
  }
  return SqlResult<void>::ok();
}

SqlResult<void> Statement::reset() {
  // Rewinds the statement for another run; SQLite keeps the bindings across a reset.
  const int code = sqlite3_reset(statement_);
  if (code != SQLITE_OK) return last_error(code);
  return SqlResult<void>::ok();
}

int Statement::column_count() const {
  return sqlite3_column_count(statement_);
}

ColumnType Statement::column_type(int index) const {
  return to_column_type(sqlite3_column_type(statement_, index));
}

// Checks the current row, so it is meaningful only after step returned true. An index outside [0,
// column_count) gives SQLITE_RANGE. `also` lets a second type pass, so column_double takes
// integers. No caller passes Null, so a NULL value fails every typed read, for example with
// "invalid column type Null at index 2, name title".
SqlResult<void> Statement::check_column(int index, ColumnType wanted, ColumnType also) const {
  if (index < 0 || index >= column_count()) {
    return SqliteError{SQLITE_RANGE, "invalid column index " + std::to_string(index)};
  }
  const ColumnType type = column_type(index);
  if (type == wanted || type == also) return SqlResult<void>::ok();
  const char* name = sqlite3_column_name(statement_, index);
  return SqliteError{SQLITE_MISMATCH, "invalid column type " + std::string(column_type_name(type)) +
                                          " at index " + std::to_string(index) + ", name " +
                                          std::string(name != nullptr ? name : "")};
}

SqlResult<std::int64_t> Statement::column_int64(int index) const {
  VELMORAN_TRY(check_column(index, ColumnType::Integer, ColumnType::Integer));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

SqlResult<double> Statement::column_double(int index) const {
  VELMORAN_TRY(check_column(index, ColumnType::Float, ColumnType::Integer));
  return sqlite3_column_double(statement_, index);
}

SqlResult<std::string> Statement::column_text(int index) const {
  VELMORAN_TRY(check_column(index, ColumnType::Text, ColumnType::Text));
  // The text is fetched before the byte count, as SQLite requires for the count to match the UTF-8
  // text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

SqlResult<std::span<const std::byte>> Statement::column_blob(int index) const {
  VELMORAN_TRY(check_column(index, ColumnType::Blob, ColumnType::Blob));
  // The span points into SQLite's memory and stays valid only until the next step, reset or
  // finalise on this statement. An empty blob comes back as a null pointer and so as an empty
  // span.
  const void* data = sqlite3_column_blob(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  if (data == nullptr) return std::span<const std::byte>();
  return std::span<const std::byte>(static_cast<const std::byte*>(data),
                                    static_cast<std::size_t>(size));
}

// --- Database ---------------------------------------------------------------

SqlResult<Database> Database::open(const std::string& path, const OpenOptions& options) {
  // NOMUTEX drops the connection mutex, so a connection and its statements must be used by one
  // thread at a time. EXRESCODE makes codes extended, such as SQLITE_CONSTRAINT_UNIQUE.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // The file is pre-created only for a writable, creating open of a real file path.
  if (!options.read_only && options.create && is_plain_path(path, options.uri)) {
    create_file_with_mode(path, options.create_mode);
  }
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // sqlite3_open_v2 can hand back a connection even on failure. Its message is taken first, and
  // then the connection is closed.
  if (code != SQLITE_OK) {
    SqliteError error = error_of(db, code);
    sqlite3_close_v2(db);
    return error;
  }
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // close_v2 defers the close until the last statement is finalised, so a
  // statement outliving its connection by mistake cannot touch freed memory.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Longer timeouts are cut to INT_MAX milliseconds; a zero timeout turns the busy handler off.
  const auto millis = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int code = sqlite3_busy_timeout(db_, millis);
  if (code != SQLITE_OK) return error_of(db_, code);
  return SqlResult<void>::ok();
}

// Accepts exactly one statement. Text after it may only be white space and semicolons, so "SELECT
// 1; " passes while "SELECT 1; SELECT 2" and "SELECT 1; -- x" fail.
SqlResult<Statement> Database::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return error_of(nullptr, SQLITE_TOOBIG);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql.data(), clamp_to_int(sql.size()), &statement, &tail);
  if (code != SQLITE_OK) {
    SqliteError error = error_of(db_, code);
    sqlite3_finalize(statement);
    return error;
  }
  // Wrapped before the checks so that the statement is finalised on the error returns below.
  Statement prepared(statement, db_);
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return SqliteError{SQLITE_MISUSE, "more than one statement in a prepared text"};
  }
  // Empty or blank text prepares no statement.
  if (statement == nullptr) return SqliteError{SQLITE_MISUSE, "no statement in a prepared text"};
  return prepared;
}

// Prepares and runs one statement at a time, advancing past each by its tail. For example, "CREATE
// TABLE a(x); INSERT INTO a VALUES(1);" runs two statements, then sees no statement and returns.
// The first error stops the script, and the statements already run stay applied.
SqlResult<void> Database::execute_script(std::string_view sql) {
  while (true) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v2(db_, sql.data(), clamp_to_int(sql.size()), &statement, &tail);
    if (code != SQLITE_OK) {
      SqliteError error = error_of(db_, code);
      sqlite3_finalize(statement);
      return error;
    }
    // Only white space or comments were left.
    if (statement == nullptr) return SqlResult<void>::ok();
    Statement prepared(statement, db_);
    VELMORAN_TRY(prepared.run());
    // tail points inside sql, so the difference is the number of bytes consumed.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const {
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  return sqlite3_changes64(db_);
}

bool Database::is_autocommit() const {
  // True while no transaction is open.
  return sqlite3_get_autocommit(db_) != 0;
}

// --- WriteTransaction -------------------------------------------------------

SqlResult<WriteTransaction> WriteTransaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy timeout,
  // rather than at the first write inside the transaction.
  auto begin = VELMORAN_TRY(db.prepare("BEGIN IMMEDIATE"));
  VELMORAN_TRY(begin.run());
  // Built only after BEGIN succeeded, so a non-null db_ means a transaction this object opened.
  return WriteTransaction(db);
}

// The moved-from object's db_ is null, so its destructor does nothing.
WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  roll_back_if_open();
}

SqlResult<void> WriteTransaction::commit() {
  // db_ is cleared first so that the destructor does not roll back a committed transaction. On
  // failure it is restored, because a failed COMMIT (such as SQLITE_BUSY) can leave the
  // transaction open, and it is rolled back here.
  Database* db = std::exchange(db_, nullptr);
  auto result = [&]() -> SqlResult<void> {
    auto commit = VELMORAN_TRY(db->prepare("COMMIT"));
    return commit.run();
  }();
  if (!result.has_value()) {
    db_ = db;
    roll_back_if_open();
  }
  return result;
}

void WriteTransaction::roll_back_if_open() {
  Database* db = std::exchange(db_, nullptr);
  // A failed statement may already have ended the transaction (SQLite rolls
  // back on some errors, such as SQLITE_FULL); a second ROLLBACK would fail.
  if (db == nullptr || db->is_autocommit()) return;
  // If ROLLBACK cannot even be prepared, the transaction stays as it is.
  if (auto rollback = db->prepare("ROLLBACK"); rollback.has_value()) {
    // Nothing more can be done when the rollback itself fails: the error being
    // returned already tells the caller that the operation did not happen.
    (void)rollback->run();
  }
}

}  // namespace velmoran::sqlite
