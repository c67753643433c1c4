// The engine's single error type.
//
// Every engine operation returns its result or one `EngineError`: a variant
// (`EngineError::Kind`) with a small payload and one fixed display text. The
// display text (`to_string()`) is the only rendering of an engine error; callers
// that need to react differently branch on `kind()`, never on the text.
//
// Five variants wrap a library facility's own error and show that library's text
// after their prefix: `Io` (`IoError`), `Json` (`JsonError`), `Request`
// (`RequestError`), `Toml` (`TomlError`) and `TaskJoin` (`TaskJoinError`). Each
// converts implicitly to `EngineError`, so a failing call of those facilities
// propagates without further code. Every other variant is built with its
// finished message by the raising code.
//
// Threading: plain values; safe to move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace velmoran {

// A file or process operation's failure. An operating-system error shows the
// system's text followed by " (os error N)"; an error made by our own code with
// a message (for example text that is not UTF-8) shows that message alone.
class IoError {
 public:
  // The error of a failed system call, from its errno value.
  static IoError from_errno(int error_number);
  // An error of a given kind with our own message (`kind` says what went wrong
  // for callers that branch on it, the message is what is shown).
  static IoError custom(std::errc kind, std::string message);
  // The error of a failed std::filesystem call.
  static IoError from_error_code(std::error_code code);

  const std::error_code& code() const { return code_; }
  bool is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }
  bool is_custom() const { return !custom_message_.empty(); }
  std::string to_string() const;

 private:
  IoError(std::error_code code, std::string custom_message)
      : code_(code), custom_message_(std::move(custom_message)) {}
  std::error_code code_;
  std::string custom_message_;
};

// The JSON reader's or writer's error; the text is the reader's own.
struct JsonError {
  std::string message;
};

// The TOML reader's error; the text is the reader's own (possibly several lines).
struct TomlError {
  std::string message;
};

// The HTTP client's failure before a status arrived or while a body streamed.
struct RequestError {
  enum class Kind : std::uint8_t {
    Timeout,  // connect or idle-read time-out expired; a retry may help
    Connect,  // the connection could not be made; a retry may help
    Builder,  // the request could not be built (bad URL, bad header); retrying cannot help
    Body,     // the body broke off while streaming; a retry may help
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
};

// Waiting on a task whose body was cancelled or threw.
struct TaskJoinError {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind = Kind::Panicked;

  std::string to_string() const;
};

// A duration of whole seconds (unsigned 64-bit) plus nanoseconds, as a provider's
// Retry-After can state it.
struct RetryAfter {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The duration, saturated at the largest nanosecond count.
  std::chrono::nanoseconds as_nanoseconds() const;
  friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

class EngineError {
 public:
  // The variants, in their fixed order. Each line says when it is used and
  // whether a retry of the same call can help.
  enum class Kind : std::uint8_t {
    Api,                    // a provider's stream reported an error event; not retried
    Http,                   // non-success HTTP status; 429, 500, 502-504 and 529 are retried
    ContextWindowExceeded,  // the request does not fit the model's context; retry after trimming
    IncompleteResponse,     // a stream ended before its finish marker; retried
    ToolExecution,          // a tool's own work failed; the model sees the text
    Parse,                  // malformed input such as an over-long stream line; not retried
    InvalidArgument,        // a caller passed something malformed; not retried
    Config,                 // settings are missing or unusable; not until they change
    Other,                  // anything without a variant of its own
    SessionLeased,          // another live process holds the session; retry once it is released
    PromptInFlight,         // the session's previous turn still runs; retry once it completes
    ConversationModified,   // the stored conversation changed since it was loaded; reload first
    Database,               // an SQLite failure of the memory store
    Io,                     // file or process operation (`IoError`)
    Json,                   // JSON reading or writing (`JsonError`)
    Request,                // HTTP client failure (`RequestError`); retried
    Toml,                   // TOML reading (`TomlError`)
    TaskJoin,               // a task was cancelled or panicked (`TaskJoinError`)
    Internal,               // a broken invariant of the engine itself
  };

  struct HttpStatus {
    std::uint16_t status = 0;
    std::string body;
    std::optional<RetryAfter> retry_after;
  };

  struct Leased {
    std::string session;
    std::uint32_t pid = 0;
    std::string host;
  };

  static EngineError api(std::string message);
  static EngineError http(std::uint16_t status, std::string body,
                          std::optional<RetryAfter> retry_after = std::nullopt);
  static EngineError context_window_exceeded(std::string message);
  static EngineError incomplete_response(std::string message);
  static EngineError tool_execution(std::string message);
  static EngineError parse(std::string message);
  static EngineError invalid_argument(std::string message);
  static EngineError config(std::string message);
  static EngineError other(std::string message);
  static EngineError session_leased(std::string session, std::uint32_t pid, std::string host);
  static EngineError prompt_in_flight(std::string session_id);
  static EngineError conversation_modified(std::string session_id);
  // `message` is the database error's own display text, kept as text.
  static EngineError database(std::string message);
  static EngineError internal(std::string message);

  // Conversions from the wrapped library errors.
  EngineError(IoError error);        // NOLINT(google-explicit-constructor)
  EngineError(JsonError error);      // NOLINT(google-explicit-constructor)
  EngineError(RequestError error);   // NOLINT(google-explicit-constructor)
  EngineError(TomlError error);      // NOLINT(google-explicit-constructor)
  EngineError(TaskJoinError error);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }

  // The display text: the variant's fixed text with its placeholders filled.
  std::string to_string() const;

  // The text payload of the variants that carry one (Api … Other, Database,
  // Internal: the message; PromptInFlight and ConversationModified: the session
  // id). Empty for the others.
  const std::string& message() const;

  // The payload of one variant, or null when the error is another variant.
  const HttpStatus* http_status() const { return std::get_if<HttpStatus>(&payload_); }
  const Leased* leased() const { return std::get_if<Leased>(&payload_); }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  const RequestError* request() const { return std::get_if<RequestError>(&payload_); }
  const TomlError* toml() const { return std::get_if<TomlError>(&payload_); }
  const TaskJoinError* task_join() const { return std::get_if<TaskJoinError>(&payload_); }

 private:
  using Payload = std::variant<std::string, HttpStatus, Leased, IoError, JsonError, RequestError,
                               TomlError, TaskJoinError>;
  EngineError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The variant's name as written in code ("Http", "SessionLeased"), for test
// output and diagnostics; never shown to users.
std::string_view kind_name(EngineError::Kind kind);

}  // namespace velmoran
