/*
 * Connects to MCP servers over HTTP or stdio and wraps a session in an McpClient that calls tools
 * within a deadline. open_session picks the transport from the checked config and words its
 * failures. It also records whether the caller's deadline or cancellation cut the attempt short.
 * open_client first checks the tool time-out. McpClient::State keeps the current session and the
 * last reconnect failure under one lock. live_connection hands out the open session, or reconnects
 * while holding that lock and applies a back-off after a failed attempt; the tool call itself then
 * runs outside the lock.
 */
#include "velmoran/mcp/client.h"

#include <algorithm>

#include "connect.h"
#include "queued_mutex.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/config/mcp_checks.h"

namespace velmoran::mcp {

namespace {

// Timed-out and cancelled errors count as abandoned: the caller gave up, rather than the server
// failing.
bool is_abandoned(const McpError& error) {
  return error.kind == McpError::Kind::TimedOut || error.kind == McpError::Kind::Cancelled;
}

// now + `seconds`, or 30 years from now when that does not fit the clock.
SteadyTime tool_deadline(std::uint64_t seconds) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // The whole seconds left before the clock's maximum.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return now + kLongestToolDeadline;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

// --- Connecting ----------------------------------------------------------------

namespace detail {

Result<std::shared_ptr<McpSession>, ConnectFailure> open_session(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token) {
  // A config error is never abandoned, since no connection was tried.
  auto transport = config::check_mcp_connection(name, config);
  if (!transport) return ConnectFailure{std::move(transport).error(), false};

  switch (*transport) {
    case config::McpTransport::Http: {
      HttpServerParams params;
      params.url = *config.url;
      for (const auto& [key, value] : config.headers)
        params.headers.push_back({key, value});
      auto session = McpSession::connect_http(std::move(params), deadline, token);
      if (session) return std::move(session).value();
      return ConnectFailure{EngineError::internal(fill_placeholders(
                                kMcpHttpConnectFailed, {name, session.error().description})),
                            is_abandoned(session.error())};
    }
    case config::McpTransport::Stdio: {
      StdioServerParams params;
      params.program = *config.command;
      params.args = config.args;
      for (const auto& [key, value] : config.env)
        params.env.emplace_back(key, value);
      auto session = McpSession::connect_stdio(std::move(params), deadline, token);
      if (session) return std::move(session).value();
      const McpError& error = session.error();
      // A program that could not be started gets its own wording; every other stdio failure shares
      // one.
      const std::string_view form =
          error.kind == McpError::Kind::Spawn ? kMcpSpawnFailed : kMcpStdioConnectFailed;
      return ConnectFailure{
          EngineError::internal(fill_placeholders(form, {name, error.description})),
          is_abandoned(error)};
    }
  }
  // Reached only if the transport value is none of the cases handled in the switch.
  return ConnectFailure{EngineError::internal("unknown MCP transport"), false};
}

Result<std::shared_ptr<McpClient>, ConnectFailure> open_client(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token, const McpClientOptions& options) {
  // The time-out is checked before any connection is opened, so a bad value never starts a
  // session.
  auto timeout = config::mcp_tool_timeout_secs(name, config);
  if (!timeout) return ConnectFailure{std::move(timeout).error(), false};
  auto session = open_session(name, config, deadline, token);
  if (!session) return std::move(session).error();
  return McpClient::create(std::string(name), config, *timeout, std::move(session).value(),
                           options);
}

}  // namespace detail

// The public wrappers drop the abandoned flag and keep only the error.
Result<std::shared_ptr<McpSession>> connect_mcp_server(std::string_view name,
                                                       const config::McpServerConfig& config,
                                                       SteadyTime deadline,
                                                       const CancellationToken& token) {
  auto session = detail::open_session(name, config, deadline, token);
  if (!session) return std::move(session.error().error);
  return std::move(session).value();
}

Result<std::shared_ptr<McpClient>> connect_mcp_client(std::string_view name,
                                                      const config::McpServerConfig& config,
                                                      SteadyTime deadline,
                                                      const CancellationToken& token,
                                                      McpClientOptions options) {
  auto client = detail::open_client(name, config, deadline, token, options);
  if (!client) return std::move(client.error().error);
  return std::move(client).value();
}

// --- The client ----------------------------------------------------------------

struct McpClient::State {
  // Serialises access to `connection` and `last_reconnect_failure`, and is waited on with a
  // deadline and token.
  QueuedMutex lock;
  // Guarded by `lock`.
  std::shared_ptr<McpSession> connection;
  struct ReconnectFailure {
    SteadyTime at;  // by the options' clock
    std::string message;
  };
  // Set after a failed reconnect and cleared by a successful one; it drives the back-off in
  // live_connection.
  std::optional<ReconnectFailure> last_reconnect_failure;
};

std::shared_ptr<McpClient> McpClient::create(std::string name, config::McpServerConfig config,
                                             std::uint64_t tool_timeout_secs,
                                             std::shared_ptr<McpSession> session,
                                             McpClientOptions options) {
  return std::shared_ptr<McpClient>(new McpClient(std::move(name), std::move(config),
                                                  tool_timeout_secs, options, std::move(session)));
}

McpClient::McpClient(std::string name, config::McpServerConfig config,
                     std::uint64_t tool_timeout_secs, McpClientOptions options,
                     std::shared_ptr<McpSession> session)
    : name_(std::move(name)),
      config_(std::move(config)),
      tool_timeout_secs_(tool_timeout_secs),
      options_(options),
      state_(std::make_unique<State>()) {
  // The session opened at start-up becomes the first connection.
  state_->connection = std::move(session);
}

McpClient::~McpClient() = default;

// Waits for the lock with no deadline and an empty token; the wait status is discarded.
std::shared_ptr<McpSession> McpClient::session() const {
  auto guard = state_->lock.empty_guard();
  static_cast<void>(state_->lock.lock(SteadyTime::max(), {}, guard));
  return state_->connection;
}

// Failures with an error pass through as they are. An empty Failure means the call was abandoned,
// and it is worded as cancelled when the token is cancelled, otherwise as a time-out of
// tool_timeout_secs_.
Result<CallToolResult> McpClient::call_mcp_tool(std::string_view tool_name,
                                                std::optional<json::Json> arguments,
                                                const CancellationToken& token) const {
  const SteadyTime deadline = tool_deadline(tool_timeout_secs_);
  auto result = call_mcp_tool_with_reconnect(tool_name, std::move(arguments), deadline, token);
  if (result) return std::move(result).value();
  if (result.error().error) return std::move(*result.error().error);
  if (token.is_cancelled()) {
    return EngineError::tool_execution(fill_placeholders(kMcpToolCancelled, {tool_name, name_}));
  }
  return EngineError::tool_execution(
      config::mcp_tool_timed_out(tool_name, name_, tool_timeout_secs_));
}

Result<CallToolResult, McpClient::Failure> McpClient::call_mcp_tool_with_reconnect(
    std::string_view tool_name, std::optional<json::Json> arguments, SteadyTime deadline,
    const CancellationToken& token) const {
  auto session = live_connection(deadline, token);
  if (!session) return std::move(session).error();
  // No lock here: calls run side by side over one session, and a session
  // replaced meanwhile lives on through this reference until the call ends.
  auto result = (*session)->call_tool(tool_name, std::move(arguments), deadline, token);
  if (result) return std::move(result).value();
  // A timed-out or cancelled call becomes an empty Failure, so call_mcp_tool picks the wording.
  if (is_abandoned(result.error())) return Failure{};
  return Failure{EngineError::tool_execution(
      fill_placeholders(kMcpToolFailed, {tool_name, name_, result.error().description}))};
}

Result<std::shared_ptr<McpSession>, McpClient::Failure> McpClient::live_connection(
    SteadyTime deadline, const CancellationToken& token) const {
  auto guard = state_->lock.empty_guard();
  // Waiting for the lock honours the caller's deadline and token; giving up yields an empty
  // Failure.
  if (state_->lock.lock(deadline, token, guard) != WaitStatus::Ready) return Failure{};

  // An open session is reused with no reconnect.
  if (state_->connection && !state_->connection->is_closed()) return state_->connection;

  if (const auto& failure = state_->last_reconnect_failure) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock->now() - failure->at);
    // For example, with a 30 s back-off and a failure recorded 10 s ago, the recorded message is
    // returned without trying again. At 30 s or later, a new attempt is made.
    if (elapsed < options_.reconnect_back_off) {
      return Failure{EngineError::tool_execution(failure->message)};
    }
  }

  // Reconnect while holding the lock: callers behind it wait, then find the
  // new session or the fresh failure record.
  const SteadyTime own_deadline = deadline_after(options_.reconnect_timeout);
  // The reconnect stops at whichever comes first: the caller's deadline or the reconnect time-out.
  const SteadyTime reconnect_deadline = std::min(deadline, own_deadline);
  auto session = detail::open_session(name_, config_, reconnect_deadline, token);
  if (session) {
    state_->connection = std::move(session).value();
    state_->last_reconnect_failure.reset();
    return state_->connection;
  }

  EngineError cause = std::move(session.error().error);
  if (session.error().abandoned) {
    // The caller's own deadline or cancellation: nothing is recorded and the
    // old session stays.
    if (token.is_cancelled() || deadline <= own_deadline) return Failure{};
    cause = EngineError::tool_execution(fill_placeholders(
        kMcpDidNotComeBack, {std::to_string(options_.reconnect_timeout.count())}));
  }
  std::string message = fill_placeholders(kMcpReconnectFailed, {name_, cause.to_string()});
  // The time comes from the options' clock, the same clock the back-off check reads.
  state_->last_reconnect_failure = State::ReconnectFailure{options_.clock->now(), message};
  return Failure{EngineError::tool_execution(std::move(message))};
}

// The lock is held only to copy the session pointer, and the listing runs outside it, as tool
// calls do. A Cancelled wait maps to Cancelled; any other wait that is not Ready maps to TimedOut.
Result<std::vector<McpTool>, McpError> list_mcp_tools(const McpClient& client, SteadyTime deadline,
                                                      const CancellationToken& token) {
  std::shared_ptr<McpSession> session;
  {
    auto guard = client.state_->lock.empty_guard();
    const WaitStatus locked = client.state_->lock.lock(deadline, token, guard);
    if (locked != WaitStatus::Ready) {
      return McpError{
          locked == WaitStatus::Cancelled ? McpError::Kind::Cancelled : McpError::Kind::TimedOut,
          "gave up waiting for the connection"};
    }
    session = client.state_->connection;
  }
  return session->list_all_tools(deadline, token);
}

}  // namespace velmoran::mcp
