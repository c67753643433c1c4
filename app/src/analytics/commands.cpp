/*
 * Backs the analytics and feedback commands. The enabled switch lives in two places: an atomic
 * flag in `Analytics` that get_analytics_enabled reads, and an app-state row that
 * set_analytics_enabled writes first, changing the flag only after the write succeeds. Each view
 * opening maps to a fixed event name sent with empty properties. send_feedback checks and trims a
 * message, then sends it as a single event.
 */
#include "velmoran/app/analytics/commands.h"

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {

bool get_analytics_enabled(const Analytics& analytics) {
  return analytics.enabled.load(std::memory_order_relaxed);
}

AppResult<void> set_analytics_enabled(Analytics& analytics, AppDb& db, bool enabled) {
  VELMORAN_TRY(set_app_state_value(db, kAnalyticsEnabledKey, enabled ? "1" : "0"));
  analytics.enabled.store(enabled, std::memory_order_relaxed);
  return AppResult<void>::ok();
}

std::string_view view_opened_event(View view) {
  switch (view) {
    case View::Settings:
      return "settings_opened";
    case View::AgentSettings:
      return "agent_settings_opened";
    case View::Files:
      return "files_opened";
  }
  // Reached only for a value outside the listed enumerators; such a value is reported as a
  // settings opening.
  return "settings_opened";
}

void track_view_opened(Analytics& analytics, View view) {
  analytics_capture(analytics, view_opened_event(view), json::Json::object());
}

AppResult<void> send_feedback(Analytics& analytics, FeedbackKind kind, std::string_view message,
                              const std::optional<std::string>& email) {
  const std::string_view trimmed = trim_white_space(message);
  if (trimmed.empty()) return AppError::invalid(std::string(kFeedbackEmpty));
  // The limit counts Unicode scalar values, not bytes, so a four-byte UTF-8 character counts once.
  if (count_scalar_values(trimmed) > kFeedbackMaxCharacters) {
    return AppError::invalid(
        fill_placeholders(kFeedbackTooLong, {std::to_string(kFeedbackMaxCharacters)}));
  }
  json::Json reply_to = nullptr;
  // A missing or all-blank email is sent as JSON null rather than as an empty string.
  if (email.has_value() && !trim_white_space(*email).empty()) {
    reply_to = std::string(trim_white_space(*email));
  }
  json::Json properties = json::Json::object();
  properties["kind"] = std::string(wire::wire_name(kind));
  properties["message"] = std::string(trimmed);
  properties["email"] = std::move(reply_to);
  auto sent = analytics_send(analytics, kFeedbackEvent, std::move(properties));
  if (!sent.has_value()) {
    return AppError::other(std::string(kCouldNotSendFeedback) + sent.error().message());
  }
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
