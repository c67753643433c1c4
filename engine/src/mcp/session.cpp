/*
 * Connects to an MCP server, either through a child process's stdin and stdout or over streamable
 * HTTP. It performs the initialize handshake and then offers requests that list tools and call
 * them. Both connect paths build a jsonrpc::Connection on a transport, with a dispatcher that
 * answers ping, and return the session only after handshake succeeds. Every request goes through
 * request(), which maps each jsonrpc failure reason onto an McpError kind. For HTTP, the session
 * keeps a plain pointer to the transport, which the connection owns, so it can pass on the
 * negotiated protocol version.
 */
#include "velmoran/mcp/session.h"

#include <poll.h>

#include "http_transport.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/jsonrpc/byte_stream.h"

namespace velmoran::mcp {

namespace {

constexpr std::string_view kServerErrorText = "server error {}: {}";
constexpr std::string_view kSessionClosedText = "the session is closed";
constexpr std::string_view kClosedBeforeAnswer = "the session closed before `{}` was answered";
constexpr std::string_view kCancelledText = "the call of `{}` was abandoned";
constexpr std::string_view kTimedOutText = "no answer to `{}` in time";

// Example: an error response with code -32601, message "Method not found" and data {"x":1} becomes
// "server error -32601: Method not found: {\"x\":1}"; without data the last part is left off.
McpError describe_failure(std::string_view method, const jsonrpc::RequestFailure& failure) {
  using jsonrpc::FailureReason;
  switch (failure.reason) {
    case FailureReason::ErrorResponse: {
      std::string text = fill_placeholders(
          kServerErrorText, {std::to_string(failure.error.code), failure.error.message});
      if (failure.error.data) text += ": " + json::to_compact(*failure.error.data);
      return McpError{McpError::Kind::ServerError, std::move(text)};
    }
    case FailureReason::TransportFailed: {
      // The connection's own text ("request `m` failed: ...") names the
      // method and the transport's reason.
      const auto& data = failure.error.data;
      // String data is used as the whole text; other data falls back to the error's display text.
      return McpError{McpError::Kind::Transport, data && data->is_string()
                                                     ? data->get<std::string>()
                                                     : jsonrpc::display_text(failure.error)};
    }
    // NotSent means the request never left, so no method is named. NeverAnswered means it went out
    // but the session closed before the answer came.
    case FailureReason::NotSent:
      return McpError{McpError::Kind::Closed, std::string(kSessionClosedText)};
    case FailureReason::NeverAnswered:
      return McpError{McpError::Kind::Closed, fill_placeholders(kClosedBeforeAnswer, {method})};
    case FailureReason::Cancelled:
      return McpError{McpError::Kind::Cancelled, fill_placeholders(kCancelledText, {method})};
    case FailureReason::DeadlinePassed:
      return McpError{McpError::Kind::TimedOut, fill_placeholders(kTimedOutText, {method})};
  }
  // Reached only for a reason value outside the cases above.
  return McpError{McpError::Kind::Transport, jsonrpc::display_text(failure.error)};
}

// What the client does with the traffic a server starts: it answers ping, as
// the protocol asks of every peer, and refuses the rest (it announced no
// capability that would invite sampling, roots or elicitation requests).
jsonrpc::Dispatcher client_dispatcher() {
  jsonrpc::Dispatcher dispatcher;
  dispatcher.on_request("ping",
                        [](jsonrpc::ConnectionHandle, jsonrpc::Request, jsonrpc::Responder reply) {
                          // Ping is answered with an empty object as its result.
                          std::move(reply).respond(json::Json::object());
                        });
  return dispatcher;
}

McpError transport_error(const EngineError& error) {
  return McpError{McpError::Kind::Transport, error.to_string()};
}

}  // namespace

ProcessGroupSet& mcp_process_groups() {
  // Never destroyed: the exit handler may still read it while statics go.
  static auto* groups = new ProcessGroupSet();
  return *groups;
}

Result<std::shared_ptr<McpSession>, McpError> McpSession::connect_stdio(
    StdioServerParams params, SteadyTime deadline, const CancellationToken& token) {
  SpawnOptions options;
  options.program = std::move(params.program);
  options.args = std::move(params.args);
  options.env = std::move(params.env);
  options.stdin_mode = StdioMode::Pipe;
  options.stdout_mode = StdioMode::Pipe;
  // The server's stderr goes to Null, so its diagnostics are discarded.
  options.stderr_mode = StdioMode::Null;
  options.process_groups = &mcp_process_groups();
  auto spawned = spawn_process(std::move(options));
  if (!spawned) {
    const IoError* io = spawned.error().io();
    return McpError{McpError::Kind::Spawn, io ? io->to_string() : spawned.error().to_string()};
  }

  std::shared_ptr<McpSession> session(new McpSession());
  // The pid and both pipe ends are taken before the process is moved into child_, because after
  // that only child_ holds it.
  session->child_pid_ = spawned->pid();
  UniqueFd input = spawned->take_stdin();
  UniqueFd output = spawned->take_stdout();
  session->child_.emplace(std::move(spawned).value());

  // release() hands the read end to the reader and the write end to the writer, which then own
  // them.
  auto reader = jsonrpc::FdReader::create(output.release());
  if (!reader) return transport_error(reader.error());
  auto transport = std::make_unique<jsonrpc::LineTransport>(
      std::move(reader).value(), std::make_unique<jsonrpc::FdWriter>(input.release()));
  auto connection = jsonrpc::Connection::start(std::move(transport), client_dispatcher());
  if (!connection) return transport_error(connection.error());
  session->connection_ = std::move(connection).value();

  // If the handshake fails, the session is dropped here, and its destructor closes the connection.
  auto handshake = session->handshake(deadline, token);
  if (!handshake) return std::move(handshake).error();
  return session;
}

Result<std::shared_ptr<McpSession>, McpError> McpSession::connect_http(
    HttpServerParams params, SteadyTime deadline, const CancellationToken& token) {
  auto transport =
      StreamableHttpTransport::create(std::move(params.url), std::move(params.headers));
  if (!transport) {
    // Per the transport's contract, InvalidArgument means a configured header collides with one
    // the transport sets. That is reported as Protocol with the bare message; any other failure is
    // a Transport error.
    const bool refused_header = transport.error().kind() == EngineError::Kind::InvalidArgument;
    return McpError{refused_header ? McpError::Kind::Protocol : McpError::Kind::Transport,
                    refused_header ? transport.error().message() : transport.error().to_string()};
  }
  std::shared_ptr<McpSession> session(new McpSession());
  // The pointer is taken before the unique_ptr is moved into the connection, which owns the
  // transport from then on.
  session->http_ = transport->get();
  auto connection = jsonrpc::Connection::start(std::move(transport).value(), client_dispatcher());
  if (!connection) return transport_error(connection.error());
  session->connection_ = std::move(connection).value();

  auto handshake = session->handshake(deadline, token);
  if (!handshake) return std::move(handshake).error();
  return session;
}

McpSession::~McpSession() {
  // Closing the connection closes the child's input and releases an HTTP
  // session; the child (declared first) is killed with its group after it.
  connection_.reset();
}

Result<void, McpError> McpSession::handshake(SteadyTime deadline, const CancellationToken& token) {
  // One deadline and token cover the whole handshake.
  auto answer = request("initialize", initialize_params(), deadline, token);
  if (!answer) return std::move(answer).error();
  auto version = check_initialize_result(*answer);
  if (!version) return std::move(version).error();
  protocol_version_ = std::move(*version);
  // The revision is set only after the server has chosen it, so the initialize request itself goes
  // out without it.
  if (http_ != nullptr) http_->set_protocol_version(protocol_version_);
  // If the initialized notification cannot be sent, the handshake fails even though the server has
  // already answered.
  if (!connection_->handle().notify("notifications/initialized", std::nullopt)) {
    return McpError{McpError::Kind::Closed, std::string(kSessionClosedText)};
  }
  return Result<void, McpError>::ok();
}

Result<json::Json, McpError> McpSession::request(std::string_view method,
                                                 std::optional<json::Json> params,
                                                 SteadyTime deadline,
                                                 const CancellationToken& token) const {
  // The connection takes the token before the deadline, the reverse of this method's order.
  auto answer = connection_->handle().request(method, std::move(params), token, deadline);
  if (!answer) return describe_failure(method, answer.error());
  return std::move(answer).value();
}

bool McpSession::is_closed() const {
  // For an HTTP session, child_ is empty, so only the connection's state counts.
  if (connection_->is_closed()) return true;
  if (!child_) return false;
  // The pidfd turns readable when the child exits; it is not reaped here, so
  // its process group stays valid for the kill on release.
  pollfd exited{child_->pidfd(), POLLIN, 0};
  // A zero timeout makes poll return at once. The child counts as exited only when the pidfd
  // reports POLLIN.
  return ::poll(&exited, 1, 0) > 0 && (exited.revents & POLLIN) != 0;
}

Result<std::vector<McpTool>, McpError> McpSession::list_all_tools(
    SteadyTime deadline, const CancellationToken& token) const {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  // Every page request gets the same deadline and token, so the whole listing shares one time
  // budget. The loop runs until a page comes back without a cursor.
  do {
    std::optional<json::Json> params;
    if (cursor) params = json::Json({{"cursor", *cursor}});
    auto answer = request("tools/list", std::move(params), deadline, token);
    // A failure on any page discards the tools gathered from earlier pages.
    if (!answer) return std::move(answer).error();
    auto page = read_tool_page(*answer);
    if (!page) return std::move(page).error();
    for (auto& tool : page->tools)
      tools.push_back(std::move(tool));
    cursor = std::move(page->next_cursor);
  } while (cursor);
  return tools;
}

Result<CallToolResult, McpError> McpSession::call_tool(std::string_view name,
                                                       std::optional<json::Json> arguments,
                                                       SteadyTime deadline,
                                                       const CancellationToken& token) const {
  json::Json params = json::Json::object();
  params["name"] = name;
  // When arguments is empty, the "arguments" member is left out rather than sent as null.
  if (arguments) params["arguments"] = std::move(*arguments);
  auto answer = request("tools/call", std::move(params), deadline, token);
  if (!answer) return std::move(answer).error();
  // A tool that reports isError still comes back as a successful CallToolResult; only a malformed
  // result becomes an McpError.
  return read_call_tool_result(*answer);
}

}  // namespace velmoran::mcp
