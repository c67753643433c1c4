/*
 * Runs one SQL statement with bound parameters on the app database. run_statement prepares it,
 * binds each parameter by the type it holds, runs it and reports how many rows changed.
 * execute_statement first takes the database lock and keeps the guard for that one call.
 */
#include "commands/statements.h"

namespace velmoran::app {

AppResult<std::int64_t> run_statement(sqlite::Database& db, std::string_view sql,
                                      std::initializer_list<SqlParam> params) {
  // The lambda gives VELMORAN_TRY a SqlResult to return through, so every SQLite failure is turned
  // into an AppError in one place below.
  auto ran = [&]() -> sqlite::SqlResult<std::int64_t> {
    auto statement = VELMORAN_TRY(db.prepare(sql));
    // SQLite numbers parameters from 1, so the first parameter binds as ?1.
    int index = 1;
    for (const SqlParam& param : params) {
      if (const auto* number = std::get_if<std::int64_t>(&param)) {
        VELMORAN_TRY(statement.bind_int64(index, *number));
      } else if (const auto* text = std::get_if<std::string_view>(&param)) {
        VELMORAN_TRY(statement.bind_text(index, *text));
      } else {
        VELMORAN_TRY(statement.bind_null(index));
      }
      ++index;
    }
    VELMORAN_TRY(statement.run());
    return db.changes();
  }();
  if (!ran) return app_error_from_db(ran.error());
  return ran.value();
}

AppResult<std::int64_t> execute_statement(AppDb& db, std::string_view sql,
                                          std::initializer_list<SqlParam> params) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  return run_statement(*guard, sql, params);
}

}  // namespace velmoran::app
