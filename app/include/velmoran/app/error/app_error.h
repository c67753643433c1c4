// The application's one error type: every command answers its value or an
// `AppError`, and the page receives the error as the JSON object that
// `app_error_to_json` builds.
//
// An `AppError` is one of six kinds, each with a message (the sentence that
// describes the failure); two kinds carry extra fields the front end uses to
// write a better sentence. The display text (`to_string`) is the message
// alone; the debug form (`debug_string`) names the kind and every field.
//
//   Result<Profile, AppError> lookup(...) {
//     if (!found) return AppError::not_found("agent profile '" + id + "' not found");
//   }
//   json::Json wire = app_error_to_json(std::move(result).error());
//
// The general conversions live here too: a broken lock, an app database
// error, an unparsable settings file, an I/O error.
//
// Threading: plain values; safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmoran/base/error.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::sqlite {
struct SqliteError;
}

namespace velmoran::app {

// The message of a lock whose previous holder failed while holding it.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// Prefix of every app database failure; the library's own text follows.
inline constexpr std::string_view kAppDatabasePrefix = "app database: ";
// Prefix of a settings file (or the shared providers file) that does not
// parse; the TOML reader's text follows.
inline constexpr std::string_view kConfigDoesNotParse = "config.toml doesn't parse: ";

class AppError {
 public:
  // The kinds, in their fixed order. Each line says when it is used and
  // whether the same call can succeed later.
  enum class Kind : std::uint8_t {
    Starting,       // the command's agent has not finished starting; retry after "embedded:ready"
    NotFound,       // what was asked for (profile, project, server, file) is not there
    Invalid,        // the request itself is wrong (a blank name, a bad folder); not retried
    SessionLocked,  // another process is mid-turn in the session; retry once that turn ends
    HttpError,      // the model provider answered an HTTP error after the engine's retries
    Other,          // anything else: I/O, the database, a broken config file, the agent
  };

  struct SessionLockedFields {
    std::uint32_t pid = 0;  // the process holding the session's lease
    std::string host;       // the host it runs on
    friend bool operator==(const SessionLockedFields&, const SessionLockedFields&) = default;
  };

  struct HttpErrorFields {
    std::uint16_t status = 0;
    // The provider's Retry-After in seconds; absent when it sent none.
    std::optional<std::uint64_t> retry_after_secs;
    // The provider's own error message, else the raw body; may be empty.
    std::string provider_message;
    friend bool operator==(const HttpErrorFields&, const HttpErrorFields&) = default;
  };

  static AppError starting(std::string message);
  static AppError not_found(std::string message);
  static AppError invalid(std::string message);
  static AppError session_locked(std::string message, std::uint32_t pid, std::string host);
  static AppError http_error(std::string message, std::uint16_t status,
                             std::optional<std::uint64_t> retry_after_secs,
                             std::string provider_message);
  static AppError other(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The extra fields of one kind, or null for any other kind.
  const SessionLockedFields* session_locked_fields() const {
    return std::get_if<SessionLockedFields>(&fields_);
  }
  const HttpErrorFields* http_error_fields() const {
    return std::get_if<HttpErrorFields>(&fields_);
  }

  // The display text: the message alone, no kind and no fields.
  const std::string& to_string() const { return message_; }

  // The kind's name followed by its fields, for diagnostics and test output:
  //   Other { message: "app database: disk I/O error" }
  //   HttpError { message: "HTTP 429: slow down", status: 429,
  //               retry_after_secs: Some(90), provider_message: "slow down" }
  // Texts are quoted with '"', '\\' and control characters escaped.
  std::string debug_string() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  using Fields = std::variant<std::monostate, SessionLockedFields, HttpErrorFields>;
  AppError(Kind kind, std::string message, Fields fields)
      : kind_(kind), message_(std::move(message)), fields_(std::move(fields)) {}

  Kind kind_;
  std::string message_;
  Fields fields_;
};

template <class T>
using AppResult = Result<T, AppError>;

// The kind's wire value, its snake_case name: "starting", "not_found",
// "invalid", "session_locked", "http_error", "other".
std::string_view kind_wire_name(AppError::Kind kind);
// The kind's name as written in code ("NotFound"), as the debug form shows it.
std::string_view kind_name(AppError::Kind kind);

// The JSON object the page receives for a failed command, keys in this order:
// "kind", "message", then the kind's fields in camelCase ("pid", "host";
// "status", "retryAfterSecs" (null when absent, never left out),
// "providerMessage"). No other key is written. Consumes the error; never fails.
json::Json app_error_to_json(AppError error);

// Other kPoisonedLock.
AppError poisoned_lock_error();

// Other: kAppDatabasePrefix followed by SQLite's own text.
AppError app_error_from_db(const sqlite::SqliteError& error);

// Other: kConfigDoesNotParse followed by the TOML reader's text.
AppError app_error_from_toml(const TomlError& error);

// NotFound when the I/O error is of the kind "not found", Other for every
// other one; the message is the error's display text (for an operating-system
// error: the system's description, then " (os error N)").
AppError app_error_from_io(const IoError& error);

}  // namespace velmoran::app
