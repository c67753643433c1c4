// The usage-data switch as two synchronous commands of the front end.
//
// Threading: the dispatcher runs both on the main thread; the switch they
// read and write is atomic, so captures on other threads may run meanwhile.
#pragma once

#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// `get_analytics_enabled`: the switch as it is in memory (read at start-up,
// changed by every successful `set_analytics_enabled`). Never fails.
bool get_analytics_enabled(const Analytics& analytics);

// `set_analytics_enabled`: stores "analytics.enabled" ("1" or "0") first and
// changes the switch only when that succeeded; events already queued are
// still delivered. Errors: the app database's `AppError` (the switch keeps
// its value). Blocks on the database.
AppResult<void> set_analytics_enabled(Analytics& analytics, AppDb& db, bool enabled);

}  // namespace velmoran::app
