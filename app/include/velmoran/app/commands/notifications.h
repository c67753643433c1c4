// The two application-wide notification switches: a turn that finished
// (stopped early or failed) and a tool call waiting for approval. They live in
// the app database's "notifications.turn_finished" and
// "notifications.approval_needed" rows, "1" for on and "0" for off.
//
// Errors: the app database's `AppError` (app_db.h).
// Threading: the dispatcher runs both on the main thread; each statement takes
// the database lock for itself only. Both block on SQLite.
#pragma once

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/app_records.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// `get_notification_settings`: a switch without a row is on; a row is on only
// when it holds exactly "1". Creates no row.
AppResult<NotificationSettingsDto> get_notification_settings(AppDb& db);

// `save_notification_settings`: stores turn_finished, then approval_needed, as
// two statements (a failure of the second leaves the first stored).
AppResult<void> save_notification_settings(AppDb& db, const NotificationSettingsDto& settings);

}  // namespace velmoran::app
