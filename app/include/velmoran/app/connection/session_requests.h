// The session requests the application sends as an ACP client, over any
// transport: session/new, session/load, session/set_mode,
// session/set_config_option and the notification session/cancel.
//
// An error answer becomes `Internal` with the method's own prefix and the
// ACP error's display text (message or code, then ": " and the data as JSON
// indented by two spaces); nothing structured of the error survives.
//
// Threading: any thread; each request blocks its caller until the agent
// answers, the connection ends or the token is cancelled.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/connection/session_feed.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::app {

// "{}": the ACP error's display text.
inline constexpr std::string_view kSessionNewFailed = "session/new failed: {}";
inline constexpr std::string_view kSessionLoadFailed = "session/load failed: {}";
inline constexpr std::string_view kSetModeFailed = "session/set_mode failed: {}";
inline constexpr std::string_view kSetConfigOptionFailed = "session/set_config_option failed: {}";
inline constexpr std::string_view kCancelFailed = "session/cancel failed: {}";

// A session the agent created or loaded: its id, the agent's whole answer
// (its "modes" and "configOptions" give the session's settings) and the
// subscription to its updates.
struct OpenedSession {
  std::string session_id;
  json::Json answer;
  SessionSubscription subscription;
};

// session/new with "cwd", "mcpServers" [] and "_meta" holding "model" when
// given and then "skills" when not empty (an empty object otherwise); the
// new session is subscribed once the agent has named it. Errors: `Internal`
// kSessionNewFailed; `Internal` kSessionNewFailed when the answer has no
// "sessionId" text.
Result<OpenedSession> acp_new_session(const jsonrpc::ConnectionHandle& client,
                                      const std::shared_ptr<UpdateSubscribers>& subscribers,
                                      std::string_view cwd, const std::optional<std::string>& model,
                                      const std::vector<std::string>& skills,
                                      const CancellationToken& token);

// session/load with "sessionId", "cwd" and "mcpServers" []. The session is
// subscribed before the request, so the replayed history queues on the new
// feed (and not on an older one); on success the replay is discarded, since
// past messages are read from the stored conversation. A failed load
// withdraws the subscription. Errors: `Internal` kSessionLoadFailed.
Result<OpenedSession> acp_load_session(const jsonrpc::ConnectionHandle& client,
                                       const std::shared_ptr<UpdateSubscribers>& subscribers,
                                       std::string_view session_id, std::string_view cwd,
                                       const CancellationToken& token);

// session/set_mode with "sessionId" and "modeId". Errors: `Internal`
// kSetModeFailed.
Result<void> acp_set_mode(const jsonrpc::ConnectionHandle& client, std::string_view session_id,
                          std::string_view mode_id, const CancellationToken& token);

// session/set_config_option with "sessionId", "configId" and the value id as
// a JSON string; the answer's options are dropped. Errors: `Internal`
// kSetConfigOptionFailed.
Result<void> acp_set_config_option(const jsonrpc::ConnectionHandle& client,
                                   std::string_view session_id, std::string_view config_id,
                                   std::string_view value, const CancellationToken& token);

// The notification session/cancel with "sessionId". Errors: `Internal`
// kCancelFailed when nothing more can be sent. Never blocks.
Result<void> acp_cancel(const jsonrpc::ConnectionHandle& client, std::string_view session_id);

}  // namespace velmoran::app
