// `RemoteWsConnection`: the live link to one remote server ("velmoran
// serve" on another machine). Sessions go to the server's agent as Agent
// Client Protocol messages over one WebSocket (channel "agent" of the
// server's frames); catalogues and stored sessions are read over REST
// (remote_rest.h). Connection id "remote:" + the server's id.
//
//   auto connection = VELMORAN_TRY(connect_remote_connection(params, token));
//   register_connection(state.connections, connection);
//
// Threading: as `AgentConnection`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/remote_rest.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"

namespace velmoran::app {

// `Internal` failures of the dial; the WebSocket client's text fills the
// last braces.
inline constexpr std::string_view kInvalidRemoteUrl = "invalid remote URL: {}";
inline constexpr std::string_view kInvalidAuthToken = "invalid auth token: {}";
// The WebSocket URL, then the client's text.
inline constexpr std::string_view kFailedToConnect = "failed to connect to {}: {}";
inline constexpr std::string_view kRemoteDeleteUnsupported =
    "delete is not supported on remote connections yet";

// What a dial needs: both endpoints are derived from the server's stored URL
// by the server commands.
struct RemoteConnectParams {
  // "remote:" + the server's id.
  std::string connection_id;
  // The server's name as stored.
  std::string name;
  // "ws(s)://host[:port]/ws".
  std::string websocket_url;
  // "http(s)://host[:port]/".
  std::string rest_base_url;
  // Sent as "Authorization: Bearer …" exactly as stored; never logged.
  std::optional<std::string> token;
  // Tests shorten them.
  RestLimits rest_limits;
  // Where permission requests are announced to the page; none drops them.
  std::shared_ptr<EventSink> events;
};

// Opens the WebSocket, starts the ACP client over it (initialize) and builds
// the connection. Nothing is registered. Blocks until the server has
// answered initialize or `token` is cancelled. Errors: `Internal`
// kInvalidRemoteUrl, kInvalidAuthToken, kFailedToConnect, the ACP client's
// start failures (kClientFailedToStart, kInitializeFailed); a failed dial
// leaves nothing running.
//
// The connection it builds:
// - reports kind remote_ws, capabilities false/false, the REST base as its
//   url and is never idle (`is_busy` never yields an instant), so nothing
//   stops it for being unused;
// - sends sessions' requests over the socket with the working folder "/";
//   `switch_model` sends only the model (config option "model"); `prompt`
//   runs only in a session created or loaded on this connection since it was
//   made or last restarted (kSessionNotActive otherwise, and while a turn of
//   it runs); `delete_session` always fails with kRemoteDeleteUnsupported;
// - reads the catalogues, the work folder and stored sessions over REST;
// - `restart` dials anew, then swaps the new client in and forgets every
//   open session; when the dial fails the present client stays.
// Nothing reconnects by itself: once the socket is gone every session
// request fails until a restart.
Result<std::shared_ptr<AgentConnection>> connect_remote_connection(RemoteConnectParams params,
                                                                   const CancellationToken& token);

}  // namespace velmoran::app
