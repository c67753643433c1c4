// Opening sessions and clients while telling a failure apart from a deadline
// or cancellation that cut the attempt short: start-up and reconnects word
// those themselves.
#pragma once

#include <memory>
#include <string_view>

#include "velmoran/mcp/client.h"

namespace velmoran::mcp::detail {

struct ConnectFailure {
  // The failure as `connect_mcp_server` reports it.
  EngineError error;
  // The caller's deadline passed or its token was cancelled first.
  bool abandoned = false;
};

Result<std::shared_ptr<McpSession>, ConnectFailure> open_session(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token);

Result<std::shared_ptr<McpClient>, ConnectFailure> open_client(
    std::string_view name, const config::McpServerConfig& config, SteadyTime deadline,
    const CancellationToken& token, const McpClientOptions& options);

}  // namespace velmoran::mcp::detail
