/*
 * Keeps the turn-finished and approval-needed notification switches in the app-state table. Each
 * is written as "1" or "0" and read back through is_flag_on.
 */
#include "velmoran/app/commands/notifications.h"

#include <optional>
#include <string>

namespace velmoran::app {

namespace {

// A switch nobody saved yet is on.
AppResult<bool> read_switch(AppDb& db, std::string_view key) {
  const std::optional<std::string> stored = VELMORAN_TRY(get_app_state_value(db, key));
  return !stored.has_value() || is_flag_on(*stored);
}

}  // namespace

AppResult<NotificationSettingsDto> get_notification_settings(AppDb& db) {
  NotificationSettingsDto settings;
  settings.turn_finished = VELMORAN_TRY(read_switch(db, kTurnFinishedKey));
  settings.approval_needed = VELMORAN_TRY(read_switch(db, kApprovalNeededKey));
  return settings;
}

AppResult<void> save_notification_settings(AppDb& db, const NotificationSettingsDto& settings) {
  // The two writes are separate, so if the second one fails the first switch has already been
  // saved.
  VELMORAN_TRY(set_app_state_value(db, kTurnFinishedKey, settings.turn_finished ? "1" : "0"));
  VELMORAN_TRY(set_app_state_value(db, kApprovalNeededKey, settings.approval_needed ? "1" : "0"));
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
