/*
 * Starts the client side of an ACP connection over a JSON-RPC transport. start makes a shared
 * subscriber list and a fresh epoch, and stores both in the permission context. It then starts the
 * connection with a dispatcher that answers permission requests and routes session updates to
 * those subscribers. Finally it sends initialize and returns the client only if that request is
 * answered. The destructor closes the connection.
 */
#include "velmoran/app/connection/acp_client.h"

#include <utility>

#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

jsonrpc::Dispatcher client_dispatcher(PermissionContext context,
                                      std::shared_ptr<UpdateSubscribers> subscribers) {
  jsonrpc::Dispatcher dispatcher;
  // Permission requests from the agent go to handle_request_permission with a context carrying
  // this client's epoch and subscribers. A request without params is handed a default-constructed
  // Json.
  dispatcher.on_request(
      "session/request_permission",
      [context = std::move(context)](jsonrpc::ConnectionHandle connection, jsonrpc::Request request,
                                     jsonrpc::Responder responder) {
        const json::Json params = request.params.value_or(json::Json());
        handle_request_permission(context, connection, params, std::move(responder));
      });
  dispatcher.on_notification("session/update",
                             [subscribers = std::move(subscribers)](jsonrpc::ConnectionHandle,
                                                                    jsonrpc::Notification note) {
                               // Update notifications that carry no params are dropped.
                               if (note.params) subscribers->route(std::move(*note.params));
                             });
  return dispatcher;
}

}  // namespace

json::Json initialize_params() {
  // Declares file reading, file writing and terminal support all as false.
  return json::Json{
      {"protocolVersion", kAcpProtocolVersion},
      {"clientCapabilities",
       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
}

AcpClient::AcpClient(std::unique_ptr<jsonrpc::Connection> connection,
                     std::shared_ptr<UpdateSubscribers> subscribers, std::uint64_t epoch)
    : connection_(std::move(connection)),
      handle_(connection_->handle()),
      subscribers_(std::move(subscribers)),
      epoch_(epoch) {}

AcpClient::~AcpClient() {
  connection_->close();
}

Result<std::unique_ptr<AcpClient>> AcpClient::start(std::unique_ptr<jsonrpc::Transport> transport,
                                                    PermissionContext context,
                                                    const CancellationToken& token) {
  auto subscribers = std::make_shared<UpdateSubscribers>();
  // The epoch and subscribers are put into the context before client_dispatcher copies it, so
  // permission handlers see the same ones the client keeps.
  const std::uint64_t epoch = next_client_epoch();
  context.client_epoch = epoch;
  context.updates = subscribers;
  auto connection =
      jsonrpc::Connection::start(std::move(transport), client_dispatcher(context, subscribers));
  if (!connection.has_value()) return EngineError::internal(std::string(kClientFailedToStart));
  std::unique_ptr<AcpClient> client(
      new AcpClient(std::move(connection).value(), std::move(subscribers), epoch));
  // If initialize fails, the early return destroys `client`, and its destructor closes the
  // connection that was just started.
  auto answer = client->handle_.request("initialize", initialize_params(), token);
  if (!answer.has_value()) {
    return EngineError::internal(
        fill_placeholders(kInitializeFailed, {acp_error_text(answer.error().error)}));
  }
  return client;
}

}  // namespace velmoran::app
