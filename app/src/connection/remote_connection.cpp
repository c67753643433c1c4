/*
 * Implements an agent connection to a remote server. Session work (opening, loading, prompting,
 * mode and option changes, cancelling) goes over an ACP client on a websocket, while catalogues
 * and stored sessions are read through `RemoteRest`. `connect_remote_connection` dials the socket
 * first, then builds the REST reader, and wraps both with a `PendingPermissionMap` that the client
 * and the connection share for permission questions waiting on the user. `client_lock_` guards
 * `client_`: calls hold it shared while they use the current client, and `restart` holds it
 * exclusively to swap in a newly dialled one. A `SessionBook`, shared with the leases of running
 * turns, holds parked subscriptions and tells which sessions are mid-turn.
 */
#include "velmoran/app/connection/remote_connection.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmoran/app/connection/acp_client.h"
#include "velmoran/app/connection/pending_permissions.h"
#include "velmoran/app/connection/session_conversions.h"
#include "velmoran/app/connection/session_requests.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/serve/ws_client.h"

namespace velmoran::app {

namespace {

// Sessions live on the server, in its own work folder: the client names none.
constexpr std::string_view kRemoteCwd = "/";

// Maps the stage of a failed dial to a message. A bad URL or token reports only the dialler's
// description; a failed connect also names the websocket URL the user configured.
EngineError dial_error(const RemoteConnectParams& params, const serve::DialFailure& failure) {
  switch (failure.stage) {
    case serve::DialFailure::Stage::Url:
      return EngineError::internal(fill_placeholders(kInvalidRemoteUrl, {failure.description}));
    case serve::DialFailure::Stage::Token:
      return EngineError::internal(fill_placeholders(kInvalidAuthToken, {failure.description}));
    case serve::DialFailure::Stage::Connect:
      break;
  }
  // The `Connect` case breaks out of the switch to reach this return, so a connect failure gets
  // the two-placeholder message.
  return EngineError::internal(
      fill_placeholders(kFailedToConnect, {params.websocket_url, failure.description}));
}

// Dials the server and starts the ACP client over the socket.
Result<std::unique_ptr<AcpClient>> connect_client(
    const RemoteConnectParams& params, const std::shared_ptr<PendingPermissionMap>& pending,
    const CancellationToken& token) {
  // The caller's cancellation token is passed to the dial, so cancelling can stop a connect that
  // is still in progress.
  auto transport = serve::dial_websocket(params.websocket_url, params.token, token);
  // On failure no ACP client is started; the dial failure comes back as an internal `EngineError`.
  if (!transport.has_value()) return dial_error(params, transport.error());
  // The client fills in its own feed table.
  PermissionContext context{params.events, params.connection_id, pending, 0, nullptr};
  // The transport is moved into the client, and the client is started under the same token as the
  // dial.
  return AcpClient::start(std::move(transport).value(), std::move(context), token);
}

// Agent connection backed by one replaceable ACP client plus a REST reader that stays fixed for
// the connection's lifetime.
class RemoteWsConnection final : public AgentConnection {
 public:
  RemoteWsConnection(RemoteConnectParams params, std::shared_ptr<PendingPermissionMap> pending,
                     std::unique_ptr<RemoteRest> rest, std::unique_ptr<AcpClient> client)
      : params_(std::move(params)),
        pending_(std::move(pending)),
        rest_(std::move(rest)),
        client_(std::move(client)) {}
  RemoteWsConnection(const RemoteWsConnection&) = delete;
  RemoteWsConnection& operator=(const RemoteWsConnection&) = delete;
  // A failure to clear the parked sessions is discarded, because a destructor has no way to report
  // it.
  ~RemoteWsConnection() override {
    // Parked subscriptions withdraw from the client's routes, which must
    // still be there.
    static_cast<void>(clear_open_sessions(*book_));
    // Reset explicitly because members are destroyed in reverse order of declaration, so `book_`
    // would otherwise be released before `client_`.
    client_.reset();
  }

  const std::string& id() const override { return params_.connection_id; }
  std::string name() const override { return params_.name; }
  ConnectionKind kind() const override { return ConnectionKind::RemoteWs; }
  ConnectionCapabilities capabilities() const override { return {false, false}; }
  // Reports the REST base URL, not the websocket URL.
  std::optional<std::string> url() const override { return params_.rest_base_url; }
  ConnectionDescriptor descriptor() const override {
    ConnectionDescriptor descriptor;
    descriptor.id = params_.connection_id;
    descriptor.name = params_.name;
    descriptor.kind = ConnectionKind::RemoteWs;
    descriptor.url = params_.rest_base_url;
    descriptor.can_edit_host_config = false;
    descriptor.supports_delete = false;
    return descriptor;
  }

  // Stored sessions come from REST, not from the ACP client.
  Result<std::vector<ConversationMetaDto>> list_sessions() override {
    return rest_->list_sessions();
  }
  Result<ConversationDto> get_conversation(const std::string& session_id) override {
    return rest_->get_conversation(session_id);
  }

  Result<NewSessionDto> new_session(const std::optional<std::string>& model,
                                    const std::vector<std::string>& skills,
                                    const CancellationToken& token) override {
    // The lambda limits the shared lock to the ACP request, so it is released before the
    // subscription is parked in the book.
    Result<OpenedSession> opened = [&]() -> Result<OpenedSession> {
      // Held until the answer, so a restart cannot swap the client under it.
      std::shared_lock lock(client_lock_);
      return acp_new_session(client_->handle(), client_->subscribers(), kRemoteCwd, model, skills,
                             token);
    }();
    // If opening fails, nothing is parked and the error is returned.
    if (!opened.has_value()) return std::move(opened).error();
    // The DTO is built from the answer before the subscription is moved out of `opened`.
    NewSessionDto dto{opened->session_id, session_settings_from_options(opened->answer)};
    // If parking fails, that error is returned in place of the DTO.
    VELMORAN_TRY(park_subscription(*book_, std::move(opened->subscription)));
    return dto;
  }

  Result<std::optional<SessionSettingsDto>> load_session(const std::string& session_id,
                                                         const CancellationToken& token) override {
    // A session with a turn in progress is not reloaded; an empty optional is returned without
    // contacting the server.
    if (is_prompting(*book_, session_id)) return std::optional<SessionSettingsDto>();
    Result<OpenedSession> opened = [&]() -> Result<OpenedSession> {
      std::shared_lock lock(client_lock_);
      return acp_load_session(client_->handle(), client_->subscribers(), session_id, kRemoteCwd,
                              token);
    }();
    if (!opened.has_value()) return std::move(opened).error();
    SessionSettingsDto settings = session_settings_from_options(opened->answer);
    VELMORAN_TRY(park_subscription(*book_, std::move(opened->subscription)));
    return std::optional<SessionSettingsDto>(std::move(settings));
  }

  // The server's agent knows which provider serves a model; only the model
  // is sent.
  Result<void> switch_model(const std::string& session_id, const std::string& /*provider*/,
                            const std::string& model) override {
    // The setting is sent as the ACP config option with id "model".
    return acp_set_config_option(client(), session_id, "model", model, CancellationToken());
  }
  Result<void> set_mode(const std::string& session_id, SessionMode mode,
                        const CancellationToken& token) override {
    // `mode_id` sends "architect" for Architect and "code" for every other mode.
    return acp_set_mode(client(), session_id, mode_id(mode), token);
  }
  Result<void> set_effort(const std::string& session_id, EffortLevel effort,
                          const CancellationToken& token) override {
    return acp_set_config_option(client(), session_id, "effort", effort_id(effort), token);
  }
  Result<EffortLevel> provider_effort(const std::string& provider) override {
    return rest_->provider_effort(provider);
  }

  Result<std::optional<std::string>> prompt(const std::string& session_id, const std::string& text,
                                            std::vector<ImagePayload> images, TurnCallback callback,
                                            const CancellationToken& token) override {
    // The lease is taken from the shared book before anything is sent; if taking it fails, that
    // error returns and no prompt goes out.
    PromptLease lease = VELMORAN_TRY(PromptLease::take(book_, session_id));
    return prompt_turn(client(), std::move(lease),
                       prompt_params(session_id, text, image_blocks(std::move(images))), callback,
                       token);
  }

  Result<void> cancel(const std::string& session_id) override {
    // The session's pending questions are dropped whether or not sending the cancel succeeded, and
    // the send's result is what the caller gets.
    Result<void> sent = acp_cancel(client(), session_id);
    // A cancelled turn no longer waits for these answers; left parked they
    // would wait for the user for nothing.
    pending_->cancel_session(session_id);
    return sent;
  }

  Result<void> respond_permission(const std::string& tool_call_id, Decision decision) override {
    // The decision is sent as an ACP option id, for example "allow_once" for `AllowOnce`.
    return pending_->respond(tool_call_id, std::string(decision_option_id(decision)));
  }

  Result<void> delete_session(const std::string& /*session_id*/) override {
    // Deleting is always refused for remote sessions.
    return EngineError::internal(std::string(kRemoteDeleteUnsupported));
  }

  Result<ModelsDto> list_models() override { return rest_->list_models(); }
  Result<std::vector<ToolSummaryDto>> list_tools() override { return rest_->list_tools(); }
  Result<std::vector<McpStatusDto>> list_mcp_statuses() override {
    return rest_->list_mcp_statuses();
  }
  Result<std::vector<std::string>> list_skills() override { return rest_->list_skills(); }

  // The new client is dialled before the lock is taken, so calls in progress are not blocked
  // during the dial. If the dial fails, the old client stays in place.
  Result<void> restart(const CancellationToken& token) override {
    std::unique_ptr<AcpClient> fresh = VELMORAN_TRY(connect_client(params_, pending_, token));
    // The epoch is read here, while `fresh` still holds the new client.
    const std::uint64_t fresh_epoch = fresh->epoch();
    {
      std::unique_lock lock(client_lock_);
      // If clearing fails, the error returns under the lock before the swap, the old client stays,
      // and the new one is destroyed on return.
      VELMORAN_TRY(clear_open_sessions(*book_));
      std::swap(client_, fresh);
    }
    // The old client's questions can no longer be answered.
    pending_->cancel_other_clients(fresh_epoch);
    // `fresh` now holds the old client; its socket closes here, outside the
    // lock.
    fresh.reset();
    return Result<void>::ok();
  }

  Result<std::string> work_dir() override { return rest_->work_dir(); }

  // A remote connection is never idle: nothing stops it for being unused.
  std::optional<ActivityInstant> is_busy() override { return std::nullopt; }

 private:
  // Copies the current client's handle under a shared lock. The lock is released when this
  // returns, so a later restart does not wait for whoever uses the handle.
  jsonrpc::ConnectionHandle client() const {
    std::shared_lock lock(client_lock_);
    return client_->handle();
  }

  RemoteConnectParams params_;
  std::shared_ptr<PendingPermissionMap> pending_;
  std::unique_ptr<RemoteRest> rest_;
  // Declared mutable so the const `client()` can lock it.
  mutable std::shared_mutex client_lock_;
  std::unique_ptr<AcpClient> client_;
  // Shared with the leases of running turns, which may outlive a call.
  std::shared_ptr<SessionBook> book_ = std::make_shared<SessionBook>();
};

}  // namespace

// Builds a connection: the socket is dialled first, then the REST reader; if the REST reader
// cannot be created, the new ACP client is destroyed and its error returned.
Result<std::shared_ptr<AgentConnection>> connect_remote_connection(RemoteConnectParams params,
                                                                   const CancellationToken& token) {
  // A missing event sink is replaced with one that discards events, so the client always has a
  // sink to write to.
  if (!params.events) params.events = std::make_shared<DiscardingEventSink>();
  auto pending = std::make_shared<PendingPermissionMap>();
  std::unique_ptr<AcpClient> client = VELMORAN_TRY(connect_client(params, pending, token));
  std::unique_ptr<RemoteRest> rest =
      VELMORAN_TRY(RemoteRest::create(params.rest_base_url, params.token, params.rest_limits));
  return std::shared_ptr<AgentConnection>(std::make_shared<RemoteWsConnection>(
      std::move(params), std::move(pending), std::move(rest), std::move(client)));
}

}  // namespace velmoran::app
