// Engine failures as the JSON-RPC errors an ACP client receives.
//
// Every request handler of the agent server that fails with an `EngineError`
// answers with `engine_error_to_acp_error` of it. Clients act on the code;
// three failures a client treats specially (a provider's HTTP failure, a
// session held by another process, a session already running a prompt) carry
// a structured "data" object whose "kind" names the case instead of the
// display text.
//
//   code    message               used for
//   -32602  "Invalid params"      InvalidArgument, Config
//   -32002  "Resource not found"  Other (missing sessions, conversations, skills)
//   -32603  "Internal error"      everything else
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmoran/base/error.h"
#include "velmoran/jsonrpc/message.h"

namespace velmoran::acp {

inline constexpr std::int64_t kResourceNotFoundCode = -32002;
inline constexpr std::string_view kResourceNotFoundMessage = "Resource not found";

// The "kind" values of the structured "data" objects.
inline constexpr std::string_view kHttpErrorKind = "http_error";
inline constexpr std::string_view kSessionLockedKind = "session_locked";
inline constexpr std::string_view kSessionBusyKind = "session_busy";

// The JSON-RPC error for `error` (table above). Never fails.
jsonrpc::RpcError engine_error_to_acp_error(const EngineError& error);

// -32603 "Internal error" with `text` as a JSON string in "data".
jsonrpc::RpcError acp_internal_error(std::string text);

}  // namespace velmoran::acp
