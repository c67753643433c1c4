// The front end's part in usage reporting: the usage-data switch, the report
// that a view was opened, and the user's feedback.
//
// Threading: the dispatcher runs the switch and the view report on the main
// thread and `send_feedback` on the blocking pool; the switch is atomic, so
// captures on other threads may run meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/app_records.h"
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

// `track_view_opened`: captures "settings_opened", "agent_settings_opened" or
// "files_opened" with no properties (nothing while collection is off).
// Never fails; never blocks.
void track_view_opened(Analytics& analytics, View view);

// The event name a view's opening is reported as.
std::string_view view_opened_event(View view);

inline constexpr std::string_view kFeedbackEvent = "feedback_submitted";
inline constexpr std::size_t kFeedbackMaxCharacters = 5000;
inline constexpr std::string_view kFeedbackEmpty = "Feedback message is empty.";
// The limit fills "{}".
inline constexpr std::string_view kFeedbackTooLong = "Feedback is too long (max {} characters).";
// The send error's message follows.
inline constexpr std::string_view kCouldNotSendFeedback = "Couldn't send feedback: ";

// `send_feedback`: trims the message (Unicode white space) and the e-mail (a
// blank one becomes null) and sends "feedback_submitted" with {"kind",
// "message", "email"} at once, whether or not collection is on. Errors:
// Invalid kFeedbackEmpty or kFeedbackTooLong (over 5000 characters, counted
// as Unicode scalar values); Other kCouldNotSendFeedback + the send error.
// Blocks until the service answered (bounded by the client's time-out).
AppResult<void> send_feedback(Analytics& analytics, FeedbackKind kind, std::string_view message,
                              const std::optional<std::string>& email);

}  // namespace velmoran::app
