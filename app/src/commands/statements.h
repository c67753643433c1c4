// One statement of the app database with bound parameters, for the profile
// and project commands whose statements are fixed text.
//
// Threading: any thread; takes the database lock for the one statement and
// blocks on SQLite.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// NULL, an integer or a text, bound in order as ?1, ?2, ...
using SqlParam = std::variant<std::monostate, std::int64_t, std::string_view>;

// Binds `params` in order to the statement `sql` (on the locked connection
// `db`) and runs it to its end. Answers the number of rows it changed.
// Errors: `app_error_from_db`.
AppResult<std::int64_t> run_statement(sqlite::Database& db, std::string_view sql,
                                      std::initializer_list<SqlParam> params);

// The same under the app database's lock, held for this statement only.
// Errors: also Other kPoisonedLock.
AppResult<std::int64_t> execute_statement(AppDb& db, std::string_view sql,
                                          std::initializer_list<SqlParam> params);

}  // namespace velmoran::app
