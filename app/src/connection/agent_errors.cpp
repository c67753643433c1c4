/*
 * Turns engine errors and ACP JSON-RPC failures into app errors. An error answer whose data names
 * a known kind is rebuilt into an HTTP or session-lease engine error. Any other error answer
 * becomes an internal error built from its message, code and data. app_error_from_engine then maps
 * each engine error kind onto an app error. The file also pulls a provider's message out of an
 * HTTP body and maps a prompt answer's stop reason to a notice.
 */
#include "velmoran/app/connection/agent_errors.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "velmoran/acp/acp_error.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

// Keeps only the seconds of the retry hint and fills the status and the provider's message into
// kHttpErrorMessage.
AppError from_http(const EngineError::HttpStatus& http) {
  std::optional<std::uint64_t> retry_after;
  if (http.retry_after) retry_after = http.retry_after->seconds;
  std::string provider_message = provider_message_of(http.body);
  std::string message =
      fill_placeholders(kHttpErrorMessage, {std::to_string(http.status), provider_message});
  return AppError::http_error(std::move(message), http.status, retry_after,
                              std::move(provider_message));
}

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> unsigned_member(const json::Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Unsigned and non-negative signed JSON integers both count: a signed 30 gives 30, while -1, a
  // float or a string gives nothing.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<EngineError> http_error_of(const json::Json& data) {
  const std::optional<std::uint64_t> status = unsigned_member(data, "status");
  // A status above 65535 is rejected rather than truncated, so the whole answer falls back to an
  // internal error.
  if (!status || *status > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  std::string body;
  if (auto member = data.find("body"); member != data.end()) {
    // A body that is not a string is kept as its compact JSON text.
    body = member->is_string() ? member->get<std::string>() : json::to_compact(*member);
  }
  std::optional<RetryAfter> retry_after;
  if (auto seconds = unsigned_member(data, "retry_after_secs")) retry_after = RetryAfter{*seconds};
  return EngineError::http(static_cast<std::uint16_t>(*status), std::move(body), retry_after);
}

std::optional<EngineError> session_locked_of(const json::Json& data) {
  auto session = data.find("session_id");
  auto host = data.find("host");
  const std::optional<std::uint64_t> pid = unsigned_member(data, "pid");
  // session_id and host must both be strings and pid a non-negative integer; if any is missing,
  // the caller falls back to an internal error.
  if (session == data.end() || !session->is_string() || host == data.end() || !host->is_string() ||
      !pid) {
    return std::nullopt;
  }
  return EngineError::session_leased(session->get<std::string>(),
                                     static_cast<std::uint32_t>(*pid & 0xffffffffu),
                                     host->get<std::string>());
}

EngineError from_error_answer(const jsonrpc::RpcError& error) {
  if (error.data && error.data->is_object()) {
    auto kind = error.data->find("kind");
    if (kind != error.data->end() && kind->is_string()) {
      std::optional<EngineError> rebuilt;
      // At most one kind can match. A rebuild that returns nothing leaves `rebuilt` empty, and the
      // generic error follows.
      if (*kind == acp::kHttpErrorKind) rebuilt = http_error_of(*error.data);
      if (*kind == acp::kSessionLockedKind) rebuilt = session_locked_of(*error.data);
      if (rebuilt) return std::move(*rebuilt);
    }
  }
  return EngineError::internal(acp_error_text(error));
}

}  // namespace

std::string provider_message_of(std::string_view body) {
  // Parses without throwing. Text that is not a JSON object is returned whole.
  auto parsed = json::Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(body);
  const json::Json* candidate = nullptr;
  // Tries error.message first, then a string `error`, then a top-level message.
  // {"error":{"message":"quota"}} gives quota, while a candidate that is not a string gives back
  // the whole body.
  auto error = parsed.find("error");
  if (error != parsed.end() && error->is_object() && error->contains("message")) {
    candidate = &(*error)["message"];
  } else if (error != parsed.end() && error->is_string()) {
    candidate = &*error;
  } else if (auto message = parsed.find("message"); message != parsed.end()) {
    candidate = &*message;
  }
  if (candidate != nullptr && candidate->is_string()) return candidate->get<std::string>();
  return std::string(body);
}

AppError app_error_from_engine(EngineError error) {
  switch (error.kind()) {
    case EngineError::Kind::Http:
      return from_http(*error.http_status());
    case EngineError::Kind::InvalidArgument:
      return AppError::invalid(error.message());
    case EngineError::Kind::Other:
      // Other maps to a not-found app error that keeps the engine's message.
      return AppError::not_found(error.message());
    case EngineError::Kind::SessionLeased: {
      const EngineError::Leased& leased = *error.leased();
      return AppError::session_locked(
          fill_placeholders(kSessionMidTurnElsewhere, {std::to_string(leased.pid), leased.host}),
          leased.pid, leased.host);
    }
    // The remaining kinds are listed instead of a default, and all fall through to a generic error
    // carrying the full error text.
    case EngineError::Kind::Api:
    case EngineError::Kind::ContextWindowExceeded:
    case EngineError::Kind::IncompleteResponse:
    case EngineError::Kind::ToolExecution:
    case EngineError::Kind::Parse:
    case EngineError::Kind::Config:
    case EngineError::Kind::PromptInFlight:
    case EngineError::Kind::ConversationModified:
    case EngineError::Kind::Database:
    case EngineError::Kind::Io:
    case EngineError::Kind::Json:
    case EngineError::Kind::Request:
    case EngineError::Kind::Toml:
    case EngineError::Kind::TaskJoin:
    case EngineError::Kind::Internal:
      break;
  }
  return AppError::other(error.to_string());
}

std::string acp_error_text(const jsonrpc::RpcError& error) {
  // An empty message is replaced by the numeric code, and data is appended as compact JSON: code
  // -32000 with data {"a":1} gives -32000: {"a":1}.
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) text += ": " + json::to_compact(*error.data);
  return text;
}

std::optional<std::string> stop_reason_notice(std::string_view stop_reason) {
  if (stop_reason == "max_tokens") return std::string(kMaxTokensNotice);
  if (stop_reason == "max_turn_requests") return std::string(kMaxTurnRequestsNotice);
  if (stop_reason == "refusal") return std::string(kRefusalNotice);
  // Any other stop reason gives no notice.
  return std::nullopt;
}

Result<std::optional<std::string>> read_prompt_outcome(
    const Result<json::Json, jsonrpc::RequestFailure>& outcome) {
  if (outcome.has_value()) {
    const json::Json& answer = outcome.value();
    // An answer that is not an object, or has no string stopReason, is a finished turn with no
    // notice.
    auto reason = answer.is_object() ? answer.find("stopReason") : answer.end();
    if (reason != answer.end() && reason->is_string()) {
      return stop_reason_notice(reason->get<std::string>());
    }
    return std::optional<std::string>();
  }
  const jsonrpc::RequestFailure& failure = outcome.error();
  switch (failure.reason) {
    case jsonrpc::FailureReason::ErrorResponse:
      return from_error_answer(failure.error);
    case jsonrpc::FailureReason::Cancelled:
      // A cancelled request is reported as a cancelled task join wrapped in kPromptTaskFailed.
      return EngineError::internal(fill_placeholders(
          kPromptTaskFailed, {TaskJoinError{TaskJoinError::Kind::Cancelled}.to_string()}));
    case jsonrpc::FailureReason::NotSent:
    // These failures become internal errors from the failure's RPC error text.
    case jsonrpc::FailureReason::TransportFailed:
    case jsonrpc::FailureReason::NeverAnswered:
    case jsonrpc::FailureReason::DeadlinePassed:
      break;
  }
  return EngineError::internal(acp_error_text(failure.error));
}

}  // namespace velmoran::app
