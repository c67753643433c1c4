// The engine as the agent side of an Agent Client Protocol connection.
//
// `serve_acp_agent` serves one engine instance over one transport until the
// stream ends. It answers, in this dispatch order: "initialize",
// "session/new", "session/prompt", "session/list", "session/load",
// "session/set_config_option", "session/set_mode", and the notification
// "session/cancel". Any other request gets -32601 "Method not found"; any
// other notification is dropped. A request whose params do not have the
// method's shape gets -32602 "Invalid params" and reaches no handler. Engine
// failures become JSON-RPC errors through `engine_error_to_acp_error`.
//
//   auto engine = std::make_shared<const acp::AgentEngine>(...);
//   auto served = acp::serve_acp_agent(engine, std::move(transport), token);
//
// Every session/prompt runs its turn as a task of the connection, so
// session/cancel and requests of other sessions are served while it runs;
// the same holds for the methods that read files (session/new with skills,
// session/load, session/list). When the input ends, every request read
// before the end is still answered (a session/new finishing meanwhile
// included) before `serve_acp_agent` returns, except a turn still running:
// it is cancelled and answers nothing.
//
// A session is known by its UUID: every spelling of one id (letter case,
// braces, URN, 32 digits) names the same live session, so it runs one turn at
// a time whichever spelling prompts it. Notifications and error texts carry
// the id as each request spelled it.
//
// Threading: `serve_acp_agent` blocks its caller for the life of the
// connection; several connections may serve one engine at once and share its
// live sessions.
#pragma once

#include <memory>
#include <string_view>

#include "velmoran/acp/agent_engine.h"
#include "velmoran/acp/client_io.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/llm/provider_selection.h"

namespace velmoran::acp {

inline constexpr std::string_view kAgentName = "velmoran";
inline constexpr std::string_view kAgentVersion = "0.18.0";

inline constexpr std::string_view kInvalidSessionIdFormat = "invalid session id format";
inline constexpr std::string_view kAudioNotSupported = "audio prompt content is not supported";
inline constexpr std::string_view kEmbeddedResourceNotSupported =
    "embedded resource prompt content is not supported";
// A resource_link block as the model reads it: its name, then its uri.
inline constexpr std::string_view kReferencedResourceText = "[referenced resource: {} ({})]";
inline constexpr std::string_view kUnknownSessionMode = "unknown session mode: {}";
inline constexpr std::string_view kUnknownConfigOption = "unknown session config option '{}'";
inline constexpr std::string_view kConfigOptionNeedsValueId =
    "{} config option requires a value id";
inline constexpr std::string_view kUnknownEffort =
    "unknown effort: {} (expected default, low, medium or high)";
using llm::kModelNotAllowed;
// The stored provider, the error's display text, the default provider.
inline constexpr std::string_view kRestoreWarning =
    "[warning] Could not restore this session's provider '{}' ({}). Falling back to the default "
    "provider '{}'.";

// The handlers of one connection over `engine`, storing the client's
// announced capabilities in `capabilities`. Never blocks.
jsonrpc::Dispatcher make_agent_dispatcher(std::shared_ptr<const AgentEngine> engine,
                                          std::shared_ptr<ClientCapabilities> capabilities);

// Serves `engine` over `transport` until the stream ends (or `token` is
// cancelled, which closes the connection and drops answers not yet written).
// After the end of the input it blocks until the answers still due are
// written (or writing fails). Errors: `Io` when the connection cannot start;
// the transport's error when reading or writing failed.
Result<void> serve_acp_agent(std::shared_ptr<const AgentEngine> engine,
                             std::unique_ptr<jsonrpc::Transport> transport,
                             const CancellationToken& token);

}  // namespace velmoran::acp
