/*
 * Builds application errors of six kinds, each pairing a message with the extra fields its kind
 * carries: none, a session lock's pid and host, or an HTTP status, optional retry delay and
 * provider message. The same error is rendered two ways. debug_string gives the PascalCase kind
 * name and a Some/None retry form for logs. app_error_to_json gives the snake_case kind plus
 * camelCase extra keys for the page. The closing helpers turn database, config-parse and I/O
 * failures into these errors, mostly of kind Other.
 */
#include "velmoran/app/error/app_error.h"

#include <string>

#include "velmoran/base/debug_text.h"
#include "velmoran/sqlite/database.h"

namespace velmoran::app {

AppError AppError::starting(std::string message) {
  return AppError(Kind::Starting, std::move(message), std::monostate{});
}

AppError AppError::not_found(std::string message) {
  return AppError(Kind::NotFound, std::move(message), std::monostate{});
}

AppError AppError::invalid(std::string message) {
  return AppError(Kind::Invalid, std::move(message), std::monostate{});
}

// The only factory that fills the session-lock fields. A later session_locked_fields() returns
// them, and the other factories leave it null.
AppError AppError::session_locked(std::string message, std::uint32_t pid, std::string host) {
  return AppError(Kind::SessionLocked, std::move(message),
                  SessionLockedFields{pid, std::move(host)});
}

AppError AppError::http_error(std::string message, std::uint16_t status,
                              std::optional<std::uint64_t> retry_after_secs,
                              std::string provider_message) {
  return AppError(Kind::HttpError, std::move(message),
                  HttpErrorFields{status, retry_after_secs, std::move(provider_message)});
}

AppError AppError::other(std::string message) {
  return AppError(Kind::Other, std::move(message), std::monostate{});
}

// Maps each kind to its snake_case name for JSON. The return after the switch catches values
// outside the enumerators, such as an integer cast to Kind, and answers "other".
std::string_view kind_wire_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Starting:
      return "starting";
    case AppError::Kind::NotFound:
      return "not_found";
    case AppError::Kind::Invalid:
      return "invalid";
    case AppError::Kind::SessionLocked:
      return "session_locked";
    case AppError::Kind::HttpError:
      return "http_error";
    case AppError::Kind::Other:
      return "other";
  }
  return "other";
}

// Maps each kind to its PascalCase name for debug text, with the same fallback to "Other" as
// kind_wire_name.
std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Starting:
      return "Starting";
    case AppError::Kind::NotFound:
      return "NotFound";
    case AppError::Kind::Invalid:
      return "Invalid";
    case AppError::Kind::SessionLocked:
      return "SessionLocked";
    case AppError::Kind::HttpError:
      return "HttpError";
    case AppError::Kind::Other:
      return "Other";
  }
  return "Other";
}

// Example: an http_error with status 429 and 30 retry seconds prints as `HttpError { message: …,
// status: 429, retry_after_secs: Some(30), provider_message: … }`. With no retry value it prints
// `None` there, and kinds without fields end right after the message.
std::string AppError::debug_string() const {
  std::string out(kind_name(kind_));
  out += " { message: " + debug_quoted(message_);
  if (const auto* locked = session_locked_fields()) {
    out += ", pid: " + std::to_string(locked->pid) + ", host: " + debug_quoted(locked->host);
  } else if (const auto* http = http_error_fields()) {
    out += ", status: " + std::to_string(http->status) + ", retry_after_secs: ";
    out += http->retry_after_secs ? "Some(" + std::to_string(*http->retry_after_secs) + ")"
                                  : std::string("None");
    out += ", provider_message: " + debug_quoted(http->provider_message);
  }
  out += " }";
  return out;
}

// Always writes kind and message. Only a session-lock or HTTP error adds its own keys. For an HTTP
// error, retryAfterSecs is always present, and it is null when no delay was given.
json::Json app_error_to_json(AppError error) {
  json::Json object = json::Json::object();
  object["kind"] = kind_wire_name(error.kind());
  object["message"] = error.message();
  if (const auto* locked = error.session_locked_fields()) {
    object["pid"] = locked->pid;
    object["host"] = locked->host;
  } else if (const auto* http = error.http_error_fields()) {
    object["status"] = http->status;
    object["retryAfterSecs"] =
        http->retry_after_secs ? json::Json(*http->retry_after_secs) : json::Json(nullptr);
    object["providerMessage"] = http->provider_message;
  }
  return object;
}

AppError poisoned_lock_error() {
  return AppError::other(std::string(kPoisonedLock));
}

// The database message is appended to a fixed prefix, so the kind is always Other.
AppError app_error_from_db(const sqlite::SqliteError& error) {
  return AppError::other(std::string(kAppDatabasePrefix) + error.message);
}

AppError app_error_from_toml(const TomlError& error) {
  return AppError::other(std::string(kConfigDoesNotParse) + error.message);
}

// Only a not-found I/O error keeps its meaning, as NotFound. Every other I/O error becomes Other.
// Both use the error's own text as the message.
AppError app_error_from_io(const IoError& error) {
  if (error.is_not_found()) return AppError::not_found(error.to_string());
  return AppError::other(error.to_string());
}

}  // namespace velmoran::app
