// The real MCP peers of the MCP tests: the npm package
// @modelcontextprotocol/server-everything and our small SDK-based server
// tests/mcp/tools_server.mjs, run by node over standard input and output or as
// streamable HTTP servers on 127.0.0.1.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "support/process_inspection.h"
#include "velmoran/base/process.h"
#include "velmoran/config/config.h"

namespace velmoran::mcp::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path kTestsDir = VELMORAN_TESTS_DIR;
inline const std::string kEverything =
    (kTestsDir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
inline const std::string kToolsServer = (kTestsDir / "mcp/tools_server.mjs").string();
// Binds every listening socket of a node server to 127.0.0.1.
inline const std::string kLoopbackOnly = (kTestsDir / "mcp/loopback_only.mjs").string();

// A generous bound for anything a real peer does; only a guard against hangs.
inline constexpr auto kPatience = std::chrono::seconds(30);

inline config::McpServerConfig stdio_server(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  config::McpServerConfig config;
  config.command = "node";
  config.args = std::move(args);
  for (auto& [key, value] : env)
    config.env.emplace(std::move(key), std::move(value));
  return config;
}

inline config::McpServerConfig everything_stdio() {
  return stdio_server({kEverything, "stdio"});
}

inline config::McpServerConfig tools_stdio(
    std::vector<std::pair<std::string, std::string>> env = {}) {
  return stdio_server({kToolsServer, "stdio"}, std::move(env));
}

inline config::McpServerConfig http_server(
    std::string url, std::unordered_map<std::string, std::string> headers = {}) {
  config::McpServerConfig config;
  config.url = std::move(url);
  config.headers = std::move(headers);
  return config;
}

inline config::McpServerConfig command_server(std::string command) {
  config::McpServerConfig config;
  config.command = std::move(command);
  return config;
}

inline config::McpServerConfig with_timeout(config::McpServerConfig config,
                                            std::optional<std::uint64_t> seconds) {
  config.tool_timeout_secs = seconds;
  return config;
}

// A node MCP server listening on 127.0.0.1 at a port of its own, stopped
// (SIGKILL to its group) when destroyed and restartable on the same port.
class HttpServerProcess {
 public:
  // `args` follow the script; PORT is set for the server.
  HttpServerProcess(std::string script, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {})
      : script_(std::move(script)),
        args_(std::move(args)),
        env_(std::move(env)),
        port_(velmoran::testing::closed_port()) {
    start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::uint16_t port() const { return port_; }

  // True once the server accepts connections (false after kPatience).
  bool start() {
    SpawnOptions options;
    options.program = "node";
    options.args = {"--import", kLoopbackOnly, script_};
    options.args.insert(options.args.end(), args_.begin(), args_.end());
    options.env = env_;
    options.env.emplace_back("PORT", std::to_string(port_));
    options.stdout_mode = StdioMode::Null;
    auto child = spawn_process(std::move(options));
    if (!child) return false;
    child_.emplace(std::move(child).value());
    return velmoran::testing::eventually(
        [&] { return velmoran::testing::accepts_connections(port_); }, kPatience);
  }

  // Kills the server and waits until it is gone.
  void stop() {
    if (!child_) return;
    static_cast<void>(child_->kill_and_wait(kPatience));
    child_.reset();
  }

 private:
  std::string script_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::uint16_t port_;
  std::optional<ChildProcess> child_;
};

inline HttpServerProcess everything_http() {
  return HttpServerProcess(kEverything, {"streamableHttp"});
}

}  // namespace velmoran::mcp::testing
