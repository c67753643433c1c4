/*
 * Starts the configured MCP servers concurrently and turns each server's advertised tools into
 * McpToolHandler objects. start_mcp_servers spawns one task per server running start_mcp_server,
 * which opens a client, lists its tools and wraps every tool in a handler sharing that client. The
 * tasks are joined in map order and each outcome becomes an McpServerStatus, so one server's
 * failure is recorded without stopping the others. mcp_tool_name builds the names under which
 * these tools are offered.
 */
#include "velmoran/mcp/startup.h"

#include <cstdio>

#include "connect.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/task.h"
#include "velmoran/base/utf8.h"

namespace velmoran::mcp {

namespace {

constexpr std::size_t kHashSuffixLength = 9;  // "_" and eight hex digits

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each character (a whole UTF-8 sequence, or one maximal invalid run) becomes
// itself when `keep` allows it, else one "_".
template <class Keep>
void append_cleaned(std::string& out, std::string_view text, Keep keep) {
  // The loop advances by the decoded length, so a multi-byte character yields one "_" rather than
  // one per byte; kept characters are ASCII, so the cast to char loses nothing.
  for (std::size_t index = 0; index < text.size();) {
    const Utf8Char c = decode_utf8_at(text, index);
    out += c.valid && keep(c.scalar) ? static_cast<char>(c.scalar) : '_';
    index += c.length;
  }
}

McpServerStatus status_of(const std::string& name, const config::McpServerConfig& config) {
  McpServerStatus status;
  status.name = name;
  // A command takes precedence, so a config with both a command and a url reports stdio.
  if (config.command) {
    status.transport = "stdio";
    status.command = config.command;
  } else if (config.url) {
    status.transport = "http";
    status.url = config.url;
  } else {
    status.transport = "unknown";
  }
  return status;
}

EngineError did_not_start(std::string_view name, const McpStartOptions& options) {
  return EngineError::internal(
      fill_placeholders(kMcpDidNotStart, {name, std::to_string(options.start_timeout.count())}));
}

}  // namespace

std::uint32_t mcp_tool_name_hash(std::string_view text) {
  // Each byte is XORed in and the hash is then multiplied by 0x1B3, wrapping modulo 2^32; the
  // empty string hashes to the start value.
  std::uint32_t hash = 0x84222325u;
  for (char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x1B3u;
  }
  return hash;
}

std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name) {
  std::string name;
  name.reserve(server_name.size() + tool_name.size() + 3);
  append_cleaned(name, server_name, is_ascii_alphanumeric);
  name += "__";
  append_cleaned(name, tool_name, [](char32_t c) { return is_ascii_alphanumeric(c) || c == '-'; });
  // A leading digit gets a "_" prefix: server "9x" with tool "t" gives "_9x__t".
  if (name.front() >= '0' && name.front() <= '9') name.insert(name.begin(), '_');
  if (name.size() <= kMaxToolNameLength) return name;

  // The hash covers the raw names, not the cleaned ones, so two long names that clean to the same
  // text usually still get different suffixes.
  std::string raw(server_name);
  raw += "__";
  raw += tool_name;
  char suffix[kHashSuffixLength + 1];
  std::snprintf(suffix, sizeof(suffix), "_%08x", mcp_tool_name_hash(raw));
  // The cleaned name is pure ASCII, so cutting bytes cannot split a character; the result is
  // exactly kMaxToolNameLength long and ends in "_" plus eight hex digits.
  name.resize(kMaxToolNameLength - kHashSuffixLength);
  name += suffix;
  return name;
}

Result<std::vector<std::shared_ptr<McpToolHandler>>> start_mcp_server(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token, const McpStartOptions& options) {
  auto client = detail::open_client(name, config, deadline, token, options.client);
  if (!client) {
    // An abandoned open, like a timeout or cancellation while listing, reports the generic
    // did-not-start error naming the start timeout.
    if (client.error().abandoned) return did_not_start(name, options);
    return std::move(client.error().error);
  }
  auto tools = list_mcp_tools(**client, deadline, token);
  if (!tools) {
    const McpError& error = tools.error();
    if (error.kind == McpError::Kind::TimedOut || error.kind == McpError::Kind::Cancelled) {
      return did_not_start(name, options);
    }
    return EngineError::internal(fill_placeholders(kMcpListToolsFailed, {name, error.description}));
  }
  std::vector<std::shared_ptr<McpToolHandler>> handlers;
  handlers.reserve(tools->size());
  for (auto& tool : *tools) {
    std::string offered = mcp_tool_name(name, tool.name);
    // Every handler holds the same client, which keeps it alive while any of its tools remains.
    handlers.push_back(std::make_shared<McpToolHandler>(std::move(tool.name), std::move(offered),
                                                        tool.description.value_or(std::string()),
                                                        std::move(tool.input_schema), *client));
  }
  // With no tools nobody holds the client once this returns, so its session
  // is released (and its child killed) right here.
  return handlers;
}

McpStartup start_mcp_servers(const std::map<std::string, config::McpServerConfig>& servers,
                             const CancellationToken& token, const McpStartOptions& options) {
  McpStartup startup;
  if (servers.empty()) return startup;

  // One thread per server: every start waits on I/O, and the start-up lasts as
  // long as the slowest, not as long as all of them together.
  std::vector<Task<std::vector<std::shared_ptr<McpToolHandler>>>> starts;
  starts.reserve(servers.size());
  for (const auto& [name, config] : servers) {
    // Each server gets its own deadline, computed as its task is spawned.
    const SteadyTime deadline = deadline_after(options.start_timeout);
    starts.push_back(spawn(
        [&name, &config, deadline, &options](const CancellationToken& task_token) {
          return start_mcp_server(name, config, deadline, task_token, options);
        },
        token.child_token()));
  }

  auto start = starts.begin();
  // This walks the map again in the same order, so each server is paired with the task spawned for
  // it, and join waits for that task in turn.
  for (const auto& [name, config] : servers) {
    McpServerStatus status = status_of(name, config);
    auto handlers = (start++)->join();
    if (handlers) {
      status.connected = true;
      status.tool_count = handlers->size();
      for (auto& handler : *handlers)
        startup.handlers.push_back(std::move(handler));
    } else {
      status.error = handlers.error().to_string();
    }
    startup.statuses.push_back(std::move(status));
  }
  return startup;
}

}  // namespace velmoran::mcp
