// Starting the configured MCP servers when an engine instance is built.
//
// Every server starts at the same time and gets 60 seconds to connect and to
// list its tools; the slowest one bounds the whole start-up. Each listed tool
// becomes one `McpToolHandler` offered as `mcp_tool_name(server, tool)`; each
// server gets one `McpServerStatus`. A server that fails costs only its own
// tools: its status says why, nothing is logged, and the others start as if it
// were not there.
//
//   McpStartup started = start_mcp_servers(config.mcp_servers, token);
//   for (auto& handler : started.handlers) registry.register_tool(handler);
//
// Threading: the functions may be called from any thread; they block.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/config/config.h"
#include "velmoran/mcp/client.h"
#include "velmoran/mcp/tool_handler.h"

namespace velmoran::mcp {

// Server name, seconds.
inline constexpr std::string_view kMcpDidNotStart = "MCP server '{}' did not start within {}s";

// The longest offered tool name.
inline constexpr std::size_t kMaxToolNameLength = 64;

// How one server's start went.
struct McpServerStatus {
  std::string name;
  // "stdio" when the entry has a command, else "http" when it has a url, else
  // "unknown" (the command wins here although a url wins for connecting).
  std::string transport;
  std::optional<std::string> command;  // for "stdio"
  std::optional<std::string> url;      // for "http"
  bool connected = false;
  std::uint64_t tool_count = 0;
  // The display text of the failure.
  std::optional<std::string> error;

  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

struct McpStartup {
  // Servers in map order, each server's tools in listing order.
  std::vector<std::shared_ptr<McpToolHandler>> handlers;
  // One per server, in map order.
  std::vector<McpServerStatus> statuses;
};

struct McpStartOptions {
  // How long one server may take to connect and list its tools.
  std::chrono::seconds start_timeout{60};
  // For the clients of the servers that start.
  McpClientOptions client;
};

// The offered name of tool `tool_name` of server `server_name`: the server's
// name with every character but ASCII letters and digits turned into "_",
// "__", the tool's name with every character but ASCII letters, digits and "-"
// turned into "_", one "_" in front when that begins with a digit; a result
// longer than 64 characters keeps its first 55 and ends in "_" and eight
// lower-case hex digits of the 32-bit FNV-1a-style hash of the raw
// "server__tool" text. Never fails.
std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name);

// The hash `mcp_tool_name` uses: h = 0x84222325, then h = (h ^ byte) * 0x1B3
// mod 2^32 for each byte (the low 32 bits of 64-bit FNV-1a).
std::uint32_t mcp_tool_name_hash(std::string_view text);

// Starts one server within `deadline`: connects its client, lists its tools
// and makes a handler for each, in listing order. Errors: the client's
// (`Config`, `Internal`), `Internal` kMcpListToolsFailed, `Internal`
// kMcpDidNotStart when the deadline (or `token`) ends it first, which ends
// whatever was started. Blocks.
Result<std::vector<std::shared_ptr<McpToolHandler>>> start_mcp_server(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token, const McpStartOptions& options = {});

// Starts every server of `servers` at once, each with its own deadline of
// `options.start_timeout`, and waits for all of them. Never fails. Blocks for
// as long as the slowest server takes.
McpStartup start_mcp_servers(const std::map<std::string, config::McpServerConfig>& servers,
                             const CancellationToken& token, const McpStartOptions& options = {});

}  // namespace velmoran::mcp
