// From the agent's failures to the errors the page receives.
//
// Connection operations fail with `EngineError`; the commands turn those into
// `AppError` with `app_error_from_engine`. A failed `session/prompt` comes
// back over ACP as a JSON-RPC error, and `read_prompt_outcome` rebuilds the
// two engine errors the page treats specially from the error's data object
// (a provider's HTTP failure, a session held by another process); every other
// failure arrives as `Internal` with the ACP error's text.
//
// Threading: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmoran/app/error/app_error.h"
#include "velmoran/base/error.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::app {

// The message of an `Http` error: status, then the provider's message.
inline constexpr std::string_view kHttpErrorMessage = "HTTP {}: {}";
// The message of a `SessionLeased` error: pid, then host.
inline constexpr std::string_view kSessionMidTurnElsewhere =
    "session is mid-turn in another process (pid {} on {})";
// A prompt whose request task itself failed; the task's failure follows.
inline constexpr std::string_view kPromptTaskFailed = "prompt task failed: {}";

// Why a turn stopped early, by the response's "stopReason".
inline constexpr std::string_view kMaxTokensNotice =
    "the response was cut off at the output token limit (max_tokens)";
inline constexpr std::string_view kMaxTurnRequestsNotice =
    "stopped at the iteration limit (max_iterations) before finishing";
inline constexpr std::string_view kRefusalNotice = "the model declined to respond";

// Http: kind http_error with the status, the retry wait in whole seconds and
// the provider's message (from the body: "error"."message", else "error" as a
// string, else "message"; the first of these present decides, and a non-string
// gives the body as it is); InvalidArgument: invalid with its own text;
// Other: not_found with its own text; SessionLeased: session_locked with pid
// and host; anything else: other with the error's display text. Never fails.
AppError app_error_from_engine(EngineError error);

// An engine outcome as a command answers it: the value as it is, or
// `app_error_from_engine` of the error.
template <class T>
AppResult<T> app_result_from_engine(Result<T> result) {
  if (!result.has_value()) return app_error_from_engine(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return AppResult<void>::ok();
  } else {
    return std::move(result).value();
  }
}

// The provider's own words in an HTTP error body (see above). Never fails.
std::string provider_message_of(std::string_view body);

// An ACP error as one line: its message (its code when the message is
// empty), then, when it carries data, ": " and the data as compact JSON.
std::string acp_error_text(const jsonrpc::RpcError& error);

// The notice of a stop reason: none for "end_turn", "cancelled" and anything
// unknown.
std::optional<std::string> stop_reason_notice(std::string_view stop_reason);

// The turn's result from the outcome of its session/prompt request: the
// notice of the answer's "stopReason"; for an error answer, `Http` or
// `SessionLeased` rebuilt from a data object of "kind" "http_error" or
// "session_locked" with well-formed members, else `Internal` with
// `acp_error_text`; a request the caller cancelled is a failed task
// (`Internal` kPromptTaskFailed with "task was cancelled"); any other failure
// of the request (never sent, never answered) is `Internal` with the
// library's text.
Result<std::optional<std::string>> read_prompt_outcome(
    const Result<json::Json, jsonrpc::RequestFailure>& outcome);

}  // namespace velmoran::app
