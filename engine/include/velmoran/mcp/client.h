// One configured MCP server as the engine uses it: its settings, its tool
// time-out and its live session, reconnected when a tool call finds it ended.
//
//   auto client = VELMORAN_TRY(connect_mcp_client("files", config, deadline, token));
//   auto tools = list_mcp_tools(*client, deadline, token);
//   auto result = VELMORAN_TRY(client->call_mcp_tool("read", args, turn_token));
//
// Connecting (`connect_mcp_server`) checks the entry in this order and stops
// at the first failure: a url (streamable HTTP; command, args and env are not
// looked at) whose scheme is http:// together with any header, then each
// header's name and value (these are the settings checks of
// config/mcp_checks.h), or a command (a child process); neither is a `Config`
// error. A failed handshake over HTTP is `Internal` kMcpHttpConnectFailed; a
// child that cannot be spawned is kMcpSpawnFailed with the system's
// description, one whose handshake fails kMcpStdioConnectFailed.
//
// Tool calls (`call_mcp_tool`) are bounded by the tool time-out. A call that
// finds the session ended first reconnects, once, within the reconnect bound
// (60 s); callers arriving meanwhile queue behind it and then use the new
// session. A failed reconnect is remembered: for the next 30 seconds every
// call fails at once with the same message, after that the next call tries
// again. The tool list is not read again after a reconnect.
//
// Threading: a client is shared by its tool handlers (`shared_ptr`); every
// member may be called from any thread at once. Calls run concurrently over
// one session; only reconnecting is serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/mcp/protocol.h"
#include "velmoran/mcp/session.h"

namespace velmoran::mcp {

// Server name, then the MCP library's description of the failure.
inline constexpr std::string_view kMcpHttpConnectFailed = "MCP HTTP connect to '{}' failed: {}";
inline constexpr std::string_view kMcpSpawnFailed = "MCP spawn '{}' failed: {}";
inline constexpr std::string_view kMcpStdioConnectFailed = "MCP stdio connect to '{}' failed: {}";
inline constexpr std::string_view kMcpListToolsFailed = "MCP list_tools failed for '{}': {}";
// Tool name, server name, the library's description.
inline constexpr std::string_view kMcpToolFailed = "MCP tool '{}' on '{}' failed: {}";
// Server name, the display text of the reconnect's failure.
inline constexpr std::string_view kMcpReconnectFailed =
    "MCP server '{}' closed its connection and reconnecting failed: {}";
// Seconds of the reconnect bound.
inline constexpr std::string_view kMcpDidNotComeBack = "did not come back within {}s";
// Tool name, server name; the result of a call abandoned because its turn was
// cancelled, which nobody reads.
inline constexpr std::string_view kMcpToolCancelled = "MCP tool '{}' on '{}' was cancelled";

// The longest deadline a tool call gets when its time-out does not fit the
// clock: 30 years.
inline constexpr std::chrono::seconds kLongestToolDeadline{946080000};

struct McpClientOptions {
  // Reads the time of a failed reconnect and how long ago it was; every wait
  // itself runs on the steady clock. Not owned; outlives the client.
  Clock* clock = &SystemClock::instance();
  // How long one reconnect may take.
  std::chrono::seconds reconnect_timeout{60};
  // How long after a failed reconnect calls fail at once without a new try.
  std::chrono::seconds reconnect_back_off{30};
};

class McpClient {
 public:
  // A client around an already open `session` (what `connect_mcp_client`
  // builds once the session is open). Never fails, never blocks.
  static std::shared_ptr<McpClient> create(std::string name, config::McpServerConfig config,
                                           std::uint64_t tool_timeout_secs,
                                           std::shared_ptr<McpSession> session,
                                           McpClientOptions options = {});

  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  const std::string& name() const { return name_; }
  const config::McpServerConfig& config() const { return config_; }
  // tool_timeout_secs, or 600 when absent.
  std::uint64_t tool_timeout_secs() const { return tool_timeout_secs_; }

  // Sends tools/call for `tool_name` (the name as the server listed it) with
  // `arguments` when present, within the tool time-out, reconnecting first
  // when the session has ended. Returns the result as the server gave it,
  // "isError" included. Errors, all `ToolExecution`: kMcpToolFailed for a
  // failure of the call itself (an error answer, the session closing while
  // waiting, an answer that does not read), kMcpReconnectFailed while the
  // server cannot be reached again, config's kMcpToolTimedOut when the time-out
  // passes first, kMcpToolCancelled when `token` is cancelled first. A failed
  // call is not sent again. Blocks.
  Result<CallToolResult> call_mcp_tool(std::string_view tool_name,
                                       std::optional<json::Json> arguments,
                                       const CancellationToken& token) const;

  // The current session as it stands, ended or not; never reconnects, but
  // waits while a reconnect of another call runs.
  std::shared_ptr<McpSession> session() const;

 private:
  friend Result<std::vector<McpTool>, McpError> list_mcp_tools(const McpClient&, SteadyTime,
                                                               const CancellationToken&);
  struct State;
  // Why a call has no result: an error to report, or the caller's deadline or
  // token ended it (nothing recorded, nothing to report but the time-out).
  struct Failure {
    std::optional<EngineError> error;
  };

  McpClient(std::string name, config::McpServerConfig config, std::uint64_t tool_timeout_secs,
            McpClientOptions options, std::shared_ptr<McpSession> session);

  // The session, reconnected under the lock when it has ended.
  Result<std::shared_ptr<McpSession>, Failure> live_connection(
      SteadyTime deadline, const CancellationToken& token) const;
  Result<CallToolResult, Failure> call_mcp_tool_with_reconnect(
      std::string_view tool_name, std::optional<json::Json> arguments, SteadyTime deadline,
      const CancellationToken& token) const;

  const std::string name_;
  const config::McpServerConfig config_;
  const std::uint64_t tool_timeout_secs_;
  const McpClientOptions options_;
  // The connection and the record of the last failed reconnect, behind a
  // queued lock; calls take a reference to the session and run without it.
  const std::unique_ptr<State> state_;
};

// Opens a session with the server of `config` within `deadline` (see the top
// of this file for the checks and errors). Blocks.
Result<std::shared_ptr<McpSession>> connect_mcp_server(std::string_view name,
                                                       const config::McpServerConfig& config,
                                                       SteadyTime deadline,
                                                       const CancellationToken& token);

// Builds the client of one server: fixes its tool time-out (a tool_timeout_secs
// of 0 fails with `Config` kMcpZeroTimeout before anything is tried), then
// opens its session with `connect_mcp_server`, whose error is returned
// unchanged. Blocks.
Result<std::shared_ptr<McpClient>> connect_mcp_client(std::string_view name,
                                                      const config::McpServerConfig& config,
                                                      SteadyTime deadline,
                                                      const CancellationToken& token,
                                                      McpClientOptions options = {});

// Every tool of the client's current session, all pages in order. Takes the
// client's connection lock; does not reconnect. Errors: the library's failure
// of the first page that fails. Blocks.
Result<std::vector<McpTool>, McpError> list_mcp_tools(const McpClient& client, SteadyTime deadline,
                                                      const CancellationToken& token);

}  // namespace velmoran::mcp
