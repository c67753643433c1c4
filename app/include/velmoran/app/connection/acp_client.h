// The application's side of the Agent Client Protocol, shared by every kind
// of connection: the client over one transport (the in-memory duplex stream
// to an engine in this process, or a remote server's message queues) with its
// two handlers, and its start.
//
// The client is the engine's own JSON-RPC `Connection` with
// - "session/request_permission" answered by `handle_request_permission`
//   (pending_permissions.h);
// - "session/update" routed by the client's `UpdateSubscribers`
//   (session_feed.h), one notification at a time in arrival order, each
//   before the response that followed it;
// - every other request answered -32601 "Method not found" (the client
//   announces no file-system access and no terminal), every other
//   notification dropped.
//
//   auto client = VELMORAN_TRY(AcpClient::start(std::move(transport), context, token));
//   auto answer = client->handle().request("session/new", params, token);
//
// Threading: `handle()` and `subscribers()` may be used from any thread; the
// client's reader and writer threads and the permission tasks are its own and
// end when it is destroyed, which must not happen on one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "velmoran/app/connection/pending_permissions.h"
#include "velmoran/app/connection/session_feed.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/jsonrpc/transport.h"

namespace velmoran::app {

inline constexpr std::string_view kClientFailedToStart = "ACP client connection failed to start";
// The ACP error's text (`acp_error_text`) follows.
inline constexpr std::string_view kInitializeFailed = "ACP initialize failed: {}";
inline constexpr int kAcpProtocolVersion = 1;

class AcpClient {
 public:
  // Runs the client over `transport` and sends initialize (protocol version
  // 1, "fs" readTextFile and writeTextFile false, terminal false), waiting
  // for the answer, which is not read. Permission requests are parked under
  // `context` with this client's epoch (`context.client_epoch` is ignored).
  // Blocks until the agent answers initialize, the stream ends or `token` is
  // cancelled. Errors: `Internal` kClientFailedToStart when the connection's
  // threads cannot start; `Internal` kInitializeFailed with the ACP error's
  // text (the library's own for a stream that ended first). A failed start
  // leaves nothing running.
  static Result<std::unique_ptr<AcpClient>> start(std::unique_ptr<jsonrpc::Transport> transport,
                                                  PermissionContext context,
                                                  const CancellationToken& token);

  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;
  // Closes the connection: requests still waiting fail, parked permission
  // tasks end unanswered, the transport closes. Blocks until its threads end.
  ~AcpClient();

  jsonrpc::ConnectionHandle handle() const { return handle_; }
  const std::shared_ptr<UpdateSubscribers>& subscribers() const { return subscribers_; }
  // The epoch its permission requests are parked under.
  std::uint64_t epoch() const { return epoch_; }

 private:
  AcpClient(std::unique_ptr<jsonrpc::Connection> connection,
            std::shared_ptr<UpdateSubscribers> subscribers, std::uint64_t epoch);

  std::unique_ptr<jsonrpc::Connection> connection_;
  jsonrpc::ConnectionHandle handle_;
  std::shared_ptr<UpdateSubscribers> subscribers_;
  std::uint64_t epoch_;
};

// The params of the initialize request the client sends.
json::Json initialize_params();

}  // namespace velmoran::app
