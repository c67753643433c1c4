/*
 * Turns engine errors into JSON-RPC errors for an ACP client. `engine_error_to_acp_error` picks
 * the code and the data by the error's kind. HTTP failures, leased sessions and busy sessions
 * carry a structured object under the internal-error code. Bad arguments and configuration use
 * invalid-params, and `Other` becomes resource-not-found. Every remaining kind goes through
 * `acp_internal_error`, with the error's text as a JSON string in the data.
 */
#include "velmoran/acp/acp_error.h"

#include <utility>

#include "velmoran/base/json.h"

namespace velmoran::acp {
namespace {

// A body that is one JSON value (white space after it allowed) is sent as
// that value, so a client sees the provider's error object as an object;
// anything else travels as text.
json::Json http_body(const std::string& body) {
  // A body that does not parse as JSON, such as an HTML error page, falls through to the string
  // form below, so the data always holds the body in some form.
  auto parsed = json::parse(body);
  if (parsed.has_value()) return std::move(parsed).value();
  return json::Json(body);
}

// The text becomes the data as a JSON string and is never parsed, unlike an HTTP body.
jsonrpc::RpcError with_text(std::int64_t code, std::string_view message, std::string text) {
  return jsonrpc::RpcError{code, std::string(message), json::Json(std::move(text))};
}

}  // namespace

jsonrpc::RpcError acp_internal_error(std::string text) {
  return with_text(jsonrpc::kInternalErrorCode, jsonrpc::kInternalErrorMessage, std::move(text));
}

jsonrpc::RpcError engine_error_to_acp_error(const EngineError& error) {
  using Kind = EngineError::Kind;
  switch (error.kind()) {
    case Kind::Http: {
      // The status record is read through this pointer for the Http kind. A missing retry_after is
      // written as null, so every key of this object is present in each HTTP error.
      const auto* http = error.http_status();
      json::Json data = json::Json::object();
      data["kind"] = kHttpErrorKind;
      data["status"] = http->status;
      data["retry_after_secs"] =
          http->retry_after ? json::Json(http->retry_after->seconds) : json::Json(nullptr);
      data["body"] = http_body(http->body);
      return jsonrpc::RpcError{jsonrpc::kInternalErrorCode,
                               std::string(jsonrpc::kInternalErrorMessage), std::move(data)};
    }
    case Kind::InvalidArgument:
    case Kind::Config:
      return with_text(jsonrpc::kInvalidParamsCode, jsonrpc::kInvalidParamsMessage,
                       error.to_string());
    case Kind::Other:
      // `Other` is what the session lookups in agent_server.cpp raise for an unknown session id,
      // which is why it is reported as resource-not-found.
      return with_text(kResourceNotFoundCode, kResourceNotFoundMessage, error.to_string());
    case Kind::SessionLeased: {
      const auto* leased = error.leased();
      json::Json data = json::Json::object();
      data["kind"] = kSessionLockedKind;
      data["session_id"] = leased->session;
      data["pid"] = leased->pid;
      data["host"] = leased->host;
      return jsonrpc::RpcError{jsonrpc::kInternalErrorCode,
                               std::string(jsonrpc::kInternalErrorMessage), std::move(data)};
    }
    case Kind::PromptInFlight: {
      json::Json data = json::Json::object();
      data["kind"] = kSessionBusyKind;
      // The error's message is sent as the session id, so the client learns which session is busy.
      data["session_id"] = error.message();
      return jsonrpc::RpcError{jsonrpc::kInternalErrorCode,
                               std::string(jsonrpc::kInternalErrorMessage), std::move(data)};
    }
    // Each remaining kind is listed and no default is used, so a switch-coverage warning can flag
    // a kind added later without a case.
    case Kind::Api:
    case Kind::ContextWindowExceeded:
    case Kind::IncompleteResponse:
    case Kind::ToolExecution:
    case Kind::Parse:
    case Kind::ConversationModified:
    case Kind::Database:
    case Kind::Io:
    case Kind::Json:
    case Kind::Request:
    case Kind::Toml:
    case Kind::TaskJoin:
    case Kind::Internal:
      return acp_internal_error(error.to_string());
  }
  // This line is reached only by a value outside the enumerators, such as one cast from a raw
  // number. It keeps every path returning.
  return acp_internal_error(error.to_string());
}

}  // namespace velmoran::acp
