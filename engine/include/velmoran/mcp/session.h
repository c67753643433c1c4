// One live Model Context Protocol session: the engine's MCP client library.
//
// A session is opened over a child process's standard input and output
// (`connect_stdio`; the child's standard error goes to the null device) or
// over streamable HTTP (`connect_http`). Opening it runs the handshake:
// `initialize` with protocol revision "2025-11-25", no client capabilities and
// the library's own client identity, a check of the server's answer, then
// `notifications/initialized`. Afterwards the session answers the server's
// `ping` and refuses its other requests with -32601 "Method not found"; the
// server's notifications change nothing.
//
//   auto session = VELMORAN_TRY(McpSession::connect_stdio(params, deadline, token));
//   auto tools = VELMORAN_TRY(session->list_all_tools(deadline, token));
//   auto result = VELMORAN_TRY(session->call_tool("echo", args, deadline, token));
//
// A session has ended (`is_closed`) once its child exited or closed its
// output, its stream failed, or the HTTP server forgot the session (404) or
// could no longer be reached. Releasing the last handle releases the session:
// the transport closes (an HTTP session is ended with a DELETE) and a child is
// killed with its whole process group and everything else it started.
//
// Children are spawned as base/process.h describes (their own process group,
// under a supervisor that kills all they started when the engine ends) and
// their groups are kept in `mcp_process_groups()` while they run, a set of
// their own.
//
// Threading: a session is shared (`shared_ptr`); every member may be called
// from any thread, and calls run concurrently over the one session.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/process.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/mcp/protocol.h"

namespace velmoran::mcp {

// The process groups of running MCP server children. Never destroyed.
ProcessGroupSet& mcp_process_groups();

struct StdioServerParams {
  // The program, looked up on PATH when it holds no "/".
  std::string program;
  std::vector<std::string> args;
  // Added to the engine's own environment, replacing variables of the same
  // name.
  std::vector<std::pair<std::string, std::string>> env;
};

struct HttpServerParams {
  std::string url;
  // Sent with every request. Names the transport sets itself (Content-Type,
  // Accept, Mcp-Session-Id, Mcp-Protocol-Version) are refused.
  llm::HeaderList headers;
};

class StreamableHttpTransport;

class McpSession {
 public:
  // Spawns the server and runs the handshake within `deadline`. Errors:
  // `Spawn` with the system's description when the program cannot be
  // started; otherwise the handshake's failure (`Closed` when the child exits
  // first, `Protocol`, `ServerError`, `TimedOut`, `Cancelled`). Nothing is left
  // running on failure. Blocks.
  static Result<std::shared_ptr<McpSession>, McpError> connect_stdio(
      StdioServerParams params, SteadyTime deadline, const CancellationToken& token);

  // Runs the handshake over streamable HTTP within `deadline`. Errors: the
  // handshake's failure (`Transport` for a failed exchange, and the others as
  // for stdio), `Protocol` for a header the transport sets itself. Blocks.
  static Result<std::shared_ptr<McpSession>, McpError> connect_http(HttpServerParams params,
                                                                    SteadyTime deadline,
                                                                    const CancellationToken& token);

  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;
  // Releases the session (see the top of this file). Blocks briefly: the
  // HTTP release is bounded by two seconds, a child's end by one.
  ~McpSession();

  // True once the session has ended. Never blocks.
  bool is_closed() const;

  // The revision the server chose.
  const std::string& protocol_version() const { return protocol_version_; }

  // The child's process id (also its group id) for a stdio session.
  std::optional<pid_t> child_pid() const { return child_pid_; }

  // tools/list, page after page while the answer names a next cursor; the
  // tools of every page in order. Errors: the first failing page's. Blocks.
  Result<std::vector<McpTool>, McpError> list_all_tools(SteadyTime deadline,
                                                        const CancellationToken& token) const;

  // tools/call with `name` and, when present, `arguments`. The result comes
  // back as the server gave it, "isError" included. Errors: the call's
  // failure (`ServerError` for an error answer, `Closed` when the session
  // ended before the answer, `Protocol` for a result that does not read,
  // `Transport`, `TimedOut`, `Cancelled`). Blocks.
  Result<CallToolResult, McpError> call_tool(std::string_view name,
                                             std::optional<json::Json> arguments,
                                             SteadyTime deadline,
                                             const CancellationToken& token) const;

 private:
  McpSession() = default;

  // Runs the handshake on a started connection.
  Result<void, McpError> handshake(SteadyTime deadline, const CancellationToken& token);
  Result<json::Json, McpError> request(std::string_view method, std::optional<json::Json> params,
                                       SteadyTime deadline, const CancellationToken& token) const;

  // Destroyed after the connection (members go in reverse order), so a
  // child first sees its input end and is then killed with its group.
  std::optional<ChildProcess> child_;
  std::optional<pid_t> child_pid_;
  std::unique_ptr<jsonrpc::Connection> connection_;
  // Owned by the connection; set for an HTTP session.
  StreamableHttpTransport* http_ = nullptr;
  std::string protocol_version_;
};

}  // namespace velmoran::mcp
