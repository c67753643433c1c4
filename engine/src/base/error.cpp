/*
 * Builds and renders the engine's error values. IoError holds an error code in the generic
 * category plus an optional custom message, and its text prefers that message. EngineError pairs a
 * Kind with a payload variant: most kinds carry a message string through named factories, Http and
 * SessionLeased carry structured records, and wrapped error types enter through converting
 * constructors that set the kind from the payload type. to_string builds the user-facing text per
 * kind, while kind_name gives each enumerator's bare name.
 */
#include "velmoran/base/error.h"

#include <cstring>
#include <limits>

namespace velmoran {

namespace {

// strerror_r in its GNU form: returns the text, which may or may not live in buf.
std::string system_error_text(int error_number) {
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  // The text is copied into the result while buf is still in scope, whichever storage it points
  // to.
  return text;
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  // In the generic category the code compares equal to std::errc, so from_errno(ENOENT) matches
  // std::errc::no_such_file_or_directory.
  return IoError(std::error_code(error_number, std::generic_category()), {});
}

IoError IoError::custom(std::errc kind, std::string message) {
  // The message replaces the system text in to_string.
  return IoError(std::make_error_code(kind), std::move(message));
}

IoError IoError::from_error_code(std::error_code code) {
  // std::filesystem reports errno values in the system category; keep them
  // comparable with std::errc like the errno path.
  if (code.category() == std::system_category()) {
    code = std::error_code(code.value(), std::generic_category());
  }
  return IoError(code, {});
}

std::string IoError::to_string() const {
  // Without a custom message, errno 2 renders as the system's text for it followed by " (os error
  // 2)".
  if (!custom_message_.empty()) return custom_message_;
  return system_error_text(code_.value()) + " (os error " + std::to_string(code_.value()) + ")";
}

std::string TaskJoinError::to_string() const {
  switch (kind) {
    case Kind::Cancelled:
      return "task was cancelled";
    case Kind::Panicked:
      return "task panicked";
  }
  return {};
}

std::chrono::nanoseconds RetryAfter::as_nanoseconds() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // With a 64-bit Rep the cap is 9223372036854775807 / 1000000000 - 1 = 9223372035 seconds; at
  // that value plus 999999999 nanos the sum is 9223372035999999999, still below the maximum.
  // Anything above the cap returns the maximum.
  if (seconds > static_cast<std::uint64_t>(kMax) / kNanosPerSecond - 1) {
    return std::chrono::nanoseconds(kMax);
  }
  return std::chrono::nanoseconds(static_cast<Rep>(seconds * kNanosPerSecond + nanos));
}

EngineError EngineError::api(std::string message) {
  return {Kind::Api, std::move(message)};
}

EngineError EngineError::http(std::uint16_t status, std::string body,
                              std::optional<RetryAfter> retry_after) {
  return {Kind::Http, HttpStatus{status, std::move(body), retry_after}};
}

EngineError EngineError::context_window_exceeded(std::string message) {
  return {Kind::ContextWindowExceeded, std::move(message)};
}

EngineError EngineError::incomplete_response(std::string message) {
  return {Kind::IncompleteResponse, std::move(message)};
}

EngineError EngineError::tool_execution(std::string message) {
  return {Kind::ToolExecution, std::move(message)};
}

EngineError EngineError::parse(std::string message) {
  return {Kind::Parse, std::move(message)};
}

EngineError EngineError::invalid_argument(std::string message) {
  return {Kind::InvalidArgument, std::move(message)};
}

EngineError EngineError::config(std::string message) {
  return {Kind::Config, std::move(message)};
}

EngineError EngineError::other(std::string message) {
  return {Kind::Other, std::move(message)};
}

EngineError EngineError::session_leased(std::string session, std::uint32_t pid, std::string host) {
  return {Kind::SessionLeased, Leased{std::move(session), pid, std::move(host)}};
}

EngineError EngineError::prompt_in_flight(std::string session_id) {
  return {Kind::PromptInFlight, std::move(session_id)};
}

EngineError EngineError::conversation_modified(std::string session_id) {
  return {Kind::ConversationModified, std::move(session_id)};
}

EngineError EngineError::database(std::string message) {
  return {Kind::Database, std::move(message)};
}

EngineError EngineError::internal(std::string message) {
  return {Kind::Internal, std::move(message)};
}

// Each converting constructor fixes the kind from the payload type, so the kind and the variant
// alternative always agree for these kinds.
EngineError::EngineError(IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
EngineError::EngineError(JsonError error) : kind_(Kind::Json), payload_(std::move(error)) {}
EngineError::EngineError(RequestError error) : kind_(Kind::Request), payload_(std::move(error)) {}
EngineError::EngineError(TomlError error) : kind_(Kind::Toml), payload_(std::move(error)) {}
EngineError::EngineError(TaskJoinError error) : kind_(Kind::TaskJoin), payload_(error) {}

// Kinds whose payload is not a string get an empty result; the static empty string keeps the
// returned reference valid.
const std::string& EngineError::message() const {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kEmpty;
}

// Other and Internal return the message bare, while PromptInFlight and ConversationModified hold a
// session id in the message rather than prose.
std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Api:
      return "API error: " + message();
    case Kind::Http: {
      // std::get relies on the factory having stored an HttpStatus for this kind.
      const auto& http = std::get<HttpStatus>(payload_);
      return "HTTP " + std::to_string(http.status) + ": " + http.body;
    }
    case Kind::ContextWindowExceeded:
      return "Context window exceeded: " + message();
    case Kind::IncompleteResponse:
      return "Incomplete response: " + message();
    case Kind::ToolExecution:
      return "Tool execution error: " + message();
    case Kind::Parse:
      return "Parse error: " + message();
    case Kind::InvalidArgument:
      return "Invalid argument: " + message();
    case Kind::Config:
      return "Config error: " + message();
    case Kind::Other:
      return message();
    case Kind::SessionLeased: {
      const auto& leased = std::get<Leased>(payload_);
      // Session "s1", pid 42 and host "h" give "session s1 is active in another process (pid 42 on
      // h)".
      return "session " + leased.session + " is active in another process (pid " +
             std::to_string(leased.pid) + " on " + leased.host + ")";
    }
    case Kind::PromptInFlight:
      return "a prompt is already in flight for session " + message() + "; retry once it completes";
    case Kind::ConversationModified:
      return "conversation " + message() + " was modified by another process since it was loaded";
    case Kind::Database:
      return "Database error: " + message();
    case Kind::Io:
      return "IO error: " + std::get<IoError>(payload_).to_string();
    case Kind::Json:
      return "JSON error: " + std::get<JsonError>(payload_).message;
    case Kind::Request:
      return "Request error: " + std::get<RequestError>(payload_).message;
    case Kind::Toml:
      return "TOML parse error: " + std::get<TomlError>(payload_).message;
    case Kind::TaskJoin:
      return "Task join error: " + std::get<TaskJoinError>(payload_).to_string();
    case Kind::Internal:
      return message();
  }
  // Reached only by a value outside the listed enumerators, which gets empty text.
  return {};
}

// Returns the enumerator's own spelling, with no message, unlike to_string.
std::string_view kind_name(EngineError::Kind kind) {
  using Kind = EngineError::Kind;
  switch (kind) {
    case Kind::Api:
      return "Api";
    case Kind::Http:
      return "Http";
    case Kind::ContextWindowExceeded:
      return "ContextWindowExceeded";
    case Kind::IncompleteResponse:
      return "IncompleteResponse";
    case Kind::ToolExecution:
      return "ToolExecution";
    case Kind::Parse:
      return "Parse";
    case Kind::InvalidArgument:
      return "InvalidArgument";
    case Kind::Config:
      return "Config";
    case Kind::Other:
      return "Other";
    case Kind::SessionLeased:
      return "SessionLeased";
    case Kind::PromptInFlight:
      return "PromptInFlight";
    case Kind::ConversationModified:
      return "ConversationModified";
    case Kind::Database:
      return "Database";
    case Kind::Io:
      return "Io";
    case Kind::Json:
      return "Json";
    case Kind::Request:
      return "Request";
    case Kind::Toml:
      return "Toml";
    case Kind::TaskJoin:
      return "TaskJoin";
    case Kind::Internal:
      return "Internal";
  }
  // A value outside the listed enumerators gets "?", as sleep_status_name does.
  return "?";
}

}  // namespace velmoran
